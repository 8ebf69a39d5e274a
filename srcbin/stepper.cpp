#include "stepper.h"
