#include "TCP_API.h"
