#pragma once

// The board's digital pins, which of them the motor's driver and the pulser are wired to, and the
// pin calls of the library.

#include <cstdint>

#include "rp_sim_control.h"

namespace boardsim {

struct board;

constexpr int32_t pin_direction = 16;
constexpr int32_t pin_step = 17;
constexpr int32_t pin_mode_3 = 18;
constexpr int32_t pin_mode_2 = 19;
constexpr int32_t pin_mode_1 = 20;
constexpr int32_t pin_enable = 21;
constexpr int32_t pin_pulse = 23;

struct pin_bank {
  int32_t direction[rp_sim_pins] = {};  // 1: output
  int32_t latch[rp_sim_pins] = {};
};

bool valid_pin(int32_t pin);
// What the pin shows: an output its latch, an input 0.
int32_t pin_level(const board& b, int32_t pin);

// rp_DpinSetDirection and rp_DpinSetState of an open board.
int32_t pins_set_direction(board& b, int32_t pin, int32_t direction);
int32_t pins_set_state(board& b, int32_t pin, int32_t state);
// rp_DpinGetState, traced with the level it read (or, refused, with the pin alone).
int32_t pins_get_state(board& b, int32_t pin, int32_t* state);

}  // namespace boardsim
