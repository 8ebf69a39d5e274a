#pragma once

// The step/direction driver and the stepper motor behind it: their state and the step input's edges.

#include <cstdint>
#include <vector>

#include "rp_sim_control.h"

namespace boardsim {

struct board;

// The driver's view of its step input.
struct driver_state {
  double rise_us = 0.0;           // last rising edge of the step input
  double fall_us = -1e18;         // last falling edge
  double low_before_us = 1e18;    // how long the input was low before the last rising edge
  double last_step_us = -1e18;    // rising edge of the last step the driver acted on
  // Latched at the rising edge, as the driver reads them.
  bool enabled = false;
  int32_t direction = 0;
  int32_t step_per_turn = 1024;
};

struct motor_drive {
  int32_t units = rp_sim_start_units;  // shaft position in 1/16384 turn from the end stop
  std::vector<rp_sim_step_run> step_runs;
  driver_state driver;
  int32_t missed = 0;
  int32_t blocked = 0;
};

// Steps per turn in the microstep mode the mode pins select now.
int32_t motor_step_per_turn(const board& b);
float motor_angle(const board& b);

// The step pin went high, or low, at board time `t`.
void step_rises(board& b, double t);
void step_falls(board& b, double t);

}  // namespace boardsim
