#pragma once

// Which board library the simulator plays: that of older board OS releases, whose
// rp_AcqSetDecimation takes an index, or that of current releases, whose rp_AcqSetDecimation takes
// the factor itself and which has rp_AcqSetDecimationFactor and rp_AcqGetDecimationFactor besides.
// It plays the current one exactly while those two can be found by name in the process, as the
// firmware looks for them: they live in librp_sim_current.so (rp_sim_current.h), loaded into the
// global scope when the current library is asked for. A process keeps them from then on (a lookup
// by name pins the module), and so plays the current library until it ends; a simulator built as
// librp.so with them inside (a stand-in of the current library) always plays it.

#include <cstdint>

#include "rp_sim_control.h"

namespace boardsim {

struct board;

// False when the simulator cannot play `kind` and plays the other library instead: the module
// could not be loaded (the reason on standard error), or the current library's functions are in
// the process already.
bool library_play(board& b, rp_sim_library_kind kind);

// The entry points of the factor functions (rp_sim.cpp), to which the module hands its calls.
int32_t acq_set_decimation_factor(uint32_t factor);
int32_t acq_get_decimation_factor(uint32_t* factor);

}  // namespace boardsim
