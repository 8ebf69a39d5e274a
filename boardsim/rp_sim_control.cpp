// The control side of the simulated board (rp_sim_control.h): reset, faults, the held clock, and
// the state of each device as tests read it, each under the board's lock.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "rp_sim_control.h"
#include "sim_board.h"
#include "sim_library.h"

using namespace boardsim;

void rp_sim_reset() {
  board& b = sim();
  auto hold = enter();
  // Both are saved because the trace is replaced below, and are compared with the freshly read
  // path at the end.
  const bool started = b.trace.started;
  const std::string path = b.trace.path;
  // Must come before the trace is replaced, or lines not yet written out would be lost.
  flush_trace(b);
  b.trace = trace_log{};
  b.origin = clock_type::now();
  b.clock_held = false;
  b.held_us = 0.0;
  b.initialised = false;
  b.init_calls = 0;
  b.release_calls = 0;
  b.refused = 0;
  b.last_error = rp_sim_ok;
  b.pins = pin_bank{};
  b.motor = motor_drive{};
  b.generator[0] = generator_channel{};
  b.generator[1] = generator_channel{};
  b.acq = acquisition{};
  // Runs after the new trace is in place because it fills in the path and timing flag there.
  read_environment(b);
  b.trace.recording = true;
  b.trace.started = started && path == b.trace.path;
}

bool rp_sim_set_library(rp_sim_library_kind kind) {
  auto hold = enter();
  return library_play(sim(), kind);
}

rp_sim_library_kind rp_sim_library() {
  auto hold = enter();
  return sim().library;
}

void rp_sim_set_init_fail(bool fail) {
  auto hold = enter();
  sim().init_fail = fail;
}

void rp_sim_set_no_trigger(bool never) {
  // Takes effect at the next trigger chance: a capture already triggered stays valid, and clearing
  // the flag does not fire one that was held back.
  auto hold = enter();
  sim().no_trigger = never;
}

double rp_sim_time_us() {
  auto hold = enter();
  return now_us(sim());
}

void rp_sim_hold_clock(bool held) {
  auto hold = enter();
  board& b = sim();
  // Releasing a clock that already runs would rebase the origin on a stale held time and make the
  // clock jump.
  if (held == b.clock_held) return;
  if (held) {
    // Read before clock_held is set, since now_us returns held_us itself from then on.
    b.held_us = now_us(b);
  } else {
    // Puts the origin held_us in the past, so time goes on without a jump: held at 500 us and
    // advanced by 200, it resumes at 700.
    b.origin = clock_type::now() - std::chrono::duration_cast<clock_type::duration>(
                                       std::chrono::duration<double, std::micro>(b.held_us));
  }
  b.clock_held = held;
}

void rp_sim_advance_clock(double microseconds) {
  auto hold = enter();
  board& b = sim();
  // A negative step counts as 0, and a running clock ignores the call.
  if (b.clock_held) b.held_us += std::max(0.0, microseconds);
}

rp_sim_board rp_sim_board_state() {
  auto hold = enter();
  const board& b = sim();
  return {b.initialised, b.init_calls, b.release_calls, b.refused, b.last_error};
}

rp_sim_pin rp_sim_pin_state(int32_t pin) {
  auto hold = enter();
  const board& b = sim();
  if (!valid_pin(pin)) return {0, 0};
  return {b.pins.direction[pin], pin_level(b, pin)};
}

rp_sim_motor rp_sim_motor_state() {
  auto hold = enter();
  const board& b = sim();
  const motor_drive& m = b.motor;
  const int32_t per_turn = motor_step_per_turn(b);
  // With 1024 steps per turn a step is 16384 / 1024 = 16 units, so 1600 units read as 100 steps; a
  // part step is dropped.
  return {m.units,    per_turn,  m.units / (rp_sim_units_per_turn / per_turn), motor_angle(b), m.units <= 0,
          m.missed,   m.blocked, m.old_direction};
}

void rp_sim_set_motor_angle(float degrees) {
  auto hold = enter();
  // 90 degrees becomes 4096 units.
  const double units = std::round(static_cast<double>(degrees) / 360.0 * rp_sim_units_per_turn);
  sim().motor.units = std::max(0, static_cast<int32_t>(units));
}

std::vector<rp_sim_step_run> rp_sim_step_runs() {
  auto hold = enter();
  return sim().motor.step_runs;
}

rp_sim_generator rp_sim_generator_state(int32_t channel) {
  auto hold = enter();
  if (!valid_channel(channel)) return {};
  const generator_channel& g = sim().generator[channel];
  uint32_t clipped = 0;
  // Called just for the clip count; the table it returns is dropped.
  played_table(g, &clipped);
  return {g.waveform, g.mode,    g.burst_count, g.amplitude, g.frequency, g.trigger_source,
          g.enabled,  g.samples, g.bursts,      clipped};
}

rp_sim_acquisition rp_sim_acquisition_state() {
  auto hold = enter();
  const acquisition& a = sim().acq;
  // A factor of 8 gives code 1 with the older library and 8 with the current one.
  return {decimation_code(sim()), a.decimation, a.averaging, {a.gain[0], a.gain[1]},
          a.trigger_source,  a.trigger_delay, a.armed, a.triggers, a.state_queries, a.trigger_time_us,
          a.clipped,         a.early_reads};
}

std::vector<std::string> rp_sim_calls() {
  auto hold = enter();
  return sim().trace.lines;
}

void rp_sim_record_calls(bool on) {
  auto hold = enter();
  sim().trace.recording = on;
}

void rp_sim_trace_time(bool on) {
  auto hold = enter();
  // Lasts until the next reset, which takes the setting from the environment again.
  sim().trace.timed = on;
}
