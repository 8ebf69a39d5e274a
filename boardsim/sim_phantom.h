#pragma once

// The phantom's noise floor, which the acquisition also plays on an input without echoes; the
// echoes themselves are rp_sim_make_line (rp_sim_control.h).

#include <cstdint>

namespace boardsim {

// Volts of noise at one undecimated sample of a capture's noise sequence.
double noise(uint64_t seed, int64_t raw_index);

}  // namespace boardsim
