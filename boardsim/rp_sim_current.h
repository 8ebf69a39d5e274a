#pragma once

// The two functions that only the board library of current board OS releases has. They live in a
// module of their own, librp_sim_current.so, which the simulator loads into the process's global
// scope while it plays that library, so that a lookup by name finds them then and only then. Each
// hands its call to the simulator's entry point, bound right after the module is loaded. C, so that
// the module needs no C++ runtime of its own.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rp_sim_current_calls {
  int32_t (*set_decimation_factor)(uint32_t factor);
  int32_t (*get_decimation_factor)(uint32_t* factor);
};

void rp_sim_current_bind(const struct rp_sim_current_calls* calls);

int32_t rp_AcqSetDecimationFactor(uint32_t factor);
int32_t rp_AcqGetDecimationFactor(uint32_t* factor);

#ifdef __cplusplus
}
#endif
