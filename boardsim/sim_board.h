#pragma once

// The simulated board as one record behind one lock: every device, the faults, the clock and the
// library's open state, with what every call shares (the lock, the clock, refusals).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "rp_sim_control.h"
#include "sim_acquisition.h"
#include "sim_generator.h"
#include "sim_motor.h"
#include "sim_pins.h"
#include "sim_trace.h"

namespace boardsim {

using clock_type = std::chrono::steady_clock;

struct board {
  std::mutex lock;

  // Faults (RP_SIM_INIT_FAIL, RP_SIM_NO_TRIGGER, RP_SIM_STALL, RP_SIM_CRASH).
  bool init_fail = false;
  bool no_trigger = false;
  std::string stall_call;  // this library function takes stall_ms before it reaches the board
  int stall_ms = 0;
  std::string crash_call;  // this one raises crash_signal instead
  int crash_signal = 0;
  bool called = false;     // the process has made a board call
  trace_log trace;

  // Clock.
  clock_type::time_point origin = clock_type::now();
  bool clock_held = false;
  double held_us = 0.0;

  // The library: which one it plays (RP_SIM_LIBRARY); open between rp_Init and rp_Release; every
  // refused call counted.
  rp_sim_library_kind library = rp_sim_library_older;
  bool initialised = false;
  int32_t init_calls = 0;
  int32_t release_calls = 0;
  int32_t refused = 0;
  int32_t last_error = rp_sim_ok;

  pin_bank pins;
  motor_drive motor;
  generator_channel generator[2];
  acquisition acq;
};

// The one board of the process. Every device function expects its lock held, which enter() takes.
board& sim();
// Taken by every entry point: the environment is read once, on the first call of the process.
std::unique_lock<std::mutex> enter();
// The RP_SIM_* variables into the library played, the faults and the trace.
void read_environment(board& b);
// Before the library function `name` takes the lock: the stall or the crash RP_SIM_STALL or
// RP_SIM_CRASH asks of it, as a library busy, or crashing, in its own code. A stall is remarked in
// the trace, which is written out before it begins.
void call_faults(const char* name);

// Board time in microseconds since power-on (or the last reset).
double now_us(const board& b);

// Counts a refused call, says why in the trace and gives the code back for the call to return.
[[gnu::format(printf, 3, 4)]] int32_t refuse(board& b, int32_t code, const char* format, ...);
int32_t refuse_closed(board& b);
int32_t refuse_channel(board& b, int32_t channel);
bool valid_channel(int32_t channel);

}  // namespace boardsim
