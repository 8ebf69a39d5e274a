#include "talvineRP2.h"
