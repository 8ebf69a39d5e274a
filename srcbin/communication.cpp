#include "communication.h"
