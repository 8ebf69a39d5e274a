// Whole-process tests of probe_client against the real firmware.
#include <gtest/gtest.h>
