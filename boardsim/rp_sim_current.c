// The factor functions of the current board library (rp_sim_current.h), handed to the simulator.

#include "rp_sim_current.h"

static struct rp_sim_current_calls bound;

void rp_sim_current_bind(const struct rp_sim_current_calls* calls) { bound = *calls; }

int32_t rp_AcqSetDecimationFactor(uint32_t factor) { return bound.set_decimation_factor(factor); }

int32_t rp_AcqGetDecimationFactor(uint32_t* factor) { return bound.get_decimation_factor(factor); }
