#include "UDP_API.h"
