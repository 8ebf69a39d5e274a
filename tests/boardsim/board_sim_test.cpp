// The simulated board on its own: what it models and what it refuses must hold, or the firmware's
// tests prove nothing.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <thread>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board_library.h"
#include "board_library_kind.h"
#include "rp_sim_control.h"
#include "stepper.h"
#include "talvineRP2.h"

namespace {

// An open board whose clock moves only when the test says so.
class board_sim : public testing::Test {
 protected:
  void SetUp() override {
    rp_sim_reset();
    rp_sim_hold_clock(true);
    ASSERT_EQ(rp_Init(), rp_sim_ok);
  }
};

void output(int32_t pin, int32_t level) {
  ASSERT_EQ(rp_DpinSetDirection(pin, 1), rp_sim_ok);
  ASSERT_EQ(rp_DpinSetState(pin, level), rp_sim_ok);
}

bool has_line(const std::string& prefix) {
  for (const std::string& line : rp_sim_calls())
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

// ---- Library state ----

struct board_call {
  const char* name;
  std::function<int32_t()> call;
};

float samples[4] = {0.1f, 0.2f, 0.3f, 0.4f};
float read_back[16];
int32_t level_read;
uint32_t count_read;

// Every function the firmware calls, with arguments the open board accepts, in an order that works.
const std::vector<board_call>& every_call() {
  static const std::vector<board_call> calls = {
      {"rp_DpinSetDirection", [] { return rp_DpinSetDirection(5, 1); }},
      {"rp_DpinSetState", [] { return rp_DpinSetState(5, 1); }},
      {"rp_DpinGetState", [] { return rp_DpinGetState(5, &level_read); }},
      {"rp_GenWaveform", [] { return rp_GenWaveform(0, 7); }},
      {"rp_GenArbWaveform", [] { return rp_GenArbWaveform(0, samples, 4); }},
      {"rp_GenMode", [] { return rp_GenMode(0, 1); }},
      {"rp_GenBurstCount", [] { return rp_GenBurstCount(0, 1); }},
      {"rp_GenAmp", [] { return rp_GenAmp(0, 1.0f); }},
      {"rp_GenFreq", [] { return rp_GenFreq(0, 2466.6665f); }},
      {"rp_GenTriggerSource", [] { return rp_GenTriggerSource(0, 2); }},
      {"rp_GenOutEnable", [] { return rp_GenOutEnable(0); }},
      {"rp_GenOutDisable", [] { return rp_GenOutDisable(0); }},
      {"rp_AcqSetDecimation", [] { return rp_AcqSetDecimation(1); }},
      {"rp_AcqSetAveraging", [] { return rp_AcqSetAveraging(1); }},
      {"rp_AcqSetGain", [] { return rp_AcqSetGain(0, 0); }},
      {"rp_AcqStart", [] { return rp_AcqStart(); }},
      {"rp_AcqSetTriggerSrc", [] { return rp_AcqSetTriggerSrc(6); }},
      {"rp_AcqSetTriggerDelay", [] { return rp_AcqSetTriggerDelay(-8000); }},
      {"rp_AcqGetTriggerState", [] { return rp_AcqGetTriggerState(&level_read); }},
      {"rp_AcqGetLatestDataV",
       [] {
         count_read = 16;
         return rp_AcqGetLatestDataV(0, &count_read, read_back);
       }},
  };
  return calls;
}

TEST(board_sim_library, every_call_fails_before_rp_Init_and_after_rp_Release) {
  rp_sim_reset();
  for (const board_call& c : every_call()) EXPECT_EQ(c.call(), rp_sim_error_not_open) << c.name << " before rp_Init";
  EXPECT_EQ(rp_sim_pin_state(5).direction, 0) << "a refused call changes nothing";
  EXPECT_FALSE(rp_sim_generator_state(0).enabled);
  // Each refusal is a remark right after its call.
  const std::vector<std::string> trace = rp_sim_calls();
  ASSERT_EQ(trace.size(), 2 * every_call().size());
  for (size_t k = 0; k < every_call().size(); ++k) {
    EXPECT_EQ(trace[2 * k].substr(0, trace[2 * k].find(' ')), every_call()[k].name);
    EXPECT_EQ(trace[2 * k + 1], "# refused 4: the board is not open");
  }

  ASSERT_EQ(rp_Init(), rp_sim_ok);
  for (const board_call& c : every_call()) EXPECT_EQ(c.call(), rp_sim_ok) << c.name << " on the open board";
  EXPECT_EQ(rp_Release(), rp_sim_ok);
  for (const board_call& c : every_call()) EXPECT_EQ(c.call(), rp_sim_error_not_open) << c.name << " after rp_Release";
  EXPECT_EQ(rp_Release(), rp_sim_error_release);

  const rp_sim_board board = rp_sim_board_state();
  EXPECT_EQ(board.refused, static_cast<int32_t>(2 * every_call().size()) + 1);
  EXPECT_EQ(board.last_error, rp_sim_error_release);
  // The next scan opens the board again.
  EXPECT_EQ(rp_Init(), rp_sim_ok);
  EXPECT_EQ(every_call()[0].call(), rp_sim_ok);
}

// A firmware whose board did not open polls the trigger state without pause until it gives up:
// the trace holds the first refused poll of the run, the count holds them all.
TEST(board_sim_library, a_run_of_refused_polls_is_traced_once) {
  rp_sim_reset();
  int32_t state = 1;
  for (int k = 0; k < 1000; ++k) EXPECT_EQ(rp_AcqGetTriggerState(&state), rp_sim_error_not_open);
  rp_AcqStart();
  rp_AcqGetTriggerState(&state);
  const std::vector<std::string> expected = {"rp_AcqGetTriggerState", "# refused 4: the board is not open",
                                             "rp_AcqStart", "# refused 4: the board is not open",
                                             "rp_AcqGetTriggerState", "# refused 4: the board is not open"};
  EXPECT_EQ(rp_sim_calls(), expected);
  EXPECT_EQ(rp_sim_board_state().refused, 1002);
  EXPECT_EQ(state, 1);
}

// ---- Pins ----

TEST_F(board_sim, pins_read_back_what_drives_them) {
  int32_t level = 7;
  EXPECT_EQ(rp_DpinGetState(5, &level), rp_sim_ok);
  EXPECT_EQ(level, 0) << "an input reads low";
  EXPECT_EQ(rp_DpinSetState(5, 1), rp_sim_error_input_pin);
  EXPECT_TRUE(has_line("# refused 9: pin 5 is an input"));
  rp_DpinSetDirection(5, 1);
  EXPECT_EQ(rp_sim_pin_state(5).level, 0) << "the refused level was not latched";
  EXPECT_EQ(rp_DpinSetState(5, 1), rp_sim_ok);
  EXPECT_EQ(rp_DpinGetState(5, &level), rp_sim_ok);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(rp_DpinGetState(5, nullptr), rp_sim_error_no_argument);
}

struct refused_pin_case {
  const char* name;
  int32_t pin;
  int32_t value;
  int32_t code;
};

class refused_pin_test : public board_sim, public testing::WithParamInterface<refused_pin_case> {};

TEST_P(refused_pin_test, is_refused_with_its_code_and_changes_nothing) {
  const refused_pin_case& c = GetParam();
  output(3, 1);
  EXPECT_EQ(rp_DpinSetState(c.pin, c.value), c.code);
  EXPECT_EQ(rp_DpinSetDirection(c.pin, c.value), c.code);
  EXPECT_EQ(rp_sim_pin_state(3).level, 1);
  EXPECT_EQ(rp_sim_pin_state(3).direction, 1);
  EXPECT_EQ(rp_sim_board_state().last_error, c.code);
}

INSTANTIATE_TEST_SUITE_P(board, refused_pin_test,
                         testing::Values(refused_pin_case{"pin_past_the_last", 24, 1, rp_sim_error_pin_number},
                                         refused_pin_case{"negative_pin", -1, 0, rp_sim_error_pin_number},
                                         refused_pin_case{"level_two", 3, 2, rp_sim_error_out_of_range}),
                         [](const testing::TestParamInfo<refused_pin_case>& info) { return info.param.name; });

// ---- Motor ----

// One step pulse: `high` us high, then `low` us low.
void step(double high = 450.0, double low = 450.0) {
  rp_DpinSetState(17, 1);
  rp_sim_advance_clock(high);
  rp_DpinSetState(17, 0);
  rp_sim_advance_clock(low);
}

void motor_pins(int32_t enable, int32_t direction, int32_t m1, int32_t m2, int32_t m3) {
  output(21, enable);
  output(16, direction);
  output(20, m1);
  output(19, m2);
  output(18, m3);
  output(17, 0);
  rp_sim_advance_clock(1000.0);
}

struct driver_mode_case {
  const char* name;
  int32_t m1, m2, m3;
  int32_t step_per_turn;
};

class driver_mode_test : public board_sim, public testing::WithParamInterface<driver_mode_case> {};

TEST_P(driver_mode_test, step_angle_follows_the_mode_pins) {
  const driver_mode_case& c = GetParam();
  rp_sim_set_motor_angle(0.0f);
  motor_pins(1, 0, c.m1, c.m2, c.m3);
  for (int i = 0; i < 4; ++i) step();
  const rp_sim_motor m = rp_sim_motor_state();
  EXPECT_EQ(m.step_per_turn, c.step_per_turn);
  EXPECT_EQ(m.steps, 4);
  EXPECT_EQ(m.missed, 0);
  EXPECT_FLOAT_EQ(m.angle, 4.0f * 360.0f / static_cast<float>(c.step_per_turn));
}

INSTANTIATE_TEST_SUITE_P(board, driver_mode_test,
                         testing::Values(driver_mode_case{"pins_000", 0, 0, 0, 1024},
                                         driver_mode_case{"pins_100", 1, 0, 0, 2048},
                                         driver_mode_case{"pins_010", 0, 1, 0, 4096},
                                         driver_mode_case{"pins_110", 1, 1, 0, 8192},
                                         driver_mode_case{"pins_111", 1, 1, 1, 16384}),
                         [](const testing::TestParamInfo<driver_mode_case>& info) { return info.param.name; });

TEST_F(board_sim, a_step_is_a_high_pulse_of_pin_17_while_enabled) {
  rp_sim_set_motor_angle(0.0f);
  motor_pins(0, 0, 0, 0, 0);
  step();
  EXPECT_EQ(rp_sim_motor_state().steps, 0) << "driver disabled";
  EXPECT_EQ(rp_sim_motor_state().missed, 0) << "a disabled driver ignores its input, it misses nothing";

  output(21, 1);
  rp_DpinSetState(17, 1);
  rp_sim_advance_clock(450.0);
  rp_DpinSetState(17, 1);  // no new edge
  EXPECT_EQ(rp_sim_motor_state().steps, 0) << "the driver acts when the pulse ends";
  rp_DpinSetState(17, 0);
  EXPECT_EQ(rp_sim_motor_state().steps, 1);
  rp_sim_advance_clock(450.0);

  // Enable is read at the rising edge: a pulse that began disabled is no step.
  output(21, 0);
  rp_DpinSetState(17, 1);
  output(21, 1);
  rp_sim_advance_clock(450.0);
  rp_DpinSetState(17, 0);
  EXPECT_EQ(rp_sim_motor_state().steps, 1);
}

// Direction and mode are latched at the rising edge, as the driver reads them.
TEST_F(board_sim, direction_and_mode_count_as_they_stood_at_the_rising_edge) {
  rp_sim_set_motor_angle(90.0f);
  motor_pins(1, 0, 0, 0, 0);
  const int32_t start = rp_sim_motor_state().units;
  rp_DpinSetState(17, 1);
  rp_DpinSetState(16, 1);
  rp_DpinSetState(18, 1);
  rp_sim_advance_clock(450.0);
  rp_DpinSetState(17, 0);
  rp_sim_advance_clock(450.0);
  EXPECT_EQ(rp_sim_motor_state().units - start, 16) << "one step of mode 0 in direction 0";
  step();
  EXPECT_EQ(rp_sim_motor_state().units - start, 15) << "then one sixteenth step back";
}

struct pulse_case {
  const char* name;
  int32_t mode_pins[3];
  double high;  // us, of both pulses
  double low;   // us between them
  int32_t taken;
  int32_t missed;
};

class step_pulse_test : public board_sim, public testing::WithParamInterface<pulse_case> {};

// Two pulses: a step is missed when its pulse or the low time before it is shorter than the
// driver's minimum, or when it comes sooner after the last step than the motor's pull-out period.
TEST_P(step_pulse_test, the_shaft_follows_only_what_driver_and_motor_can_do) {
  const pulse_case& c = GetParam();
  rp_sim_set_motor_angle(90.0f);
  motor_pins(1, 0, c.mode_pins[0], c.mode_pins[1], c.mode_pins[2]);
  const rp_sim_motor before = rp_sim_motor_state();
  step(c.high, c.low);
  step(c.high, 1000.0);
  const rp_sim_motor after = rp_sim_motor_state();
  EXPECT_EQ(after.steps - before.steps, c.taken);
  EXPECT_EQ(after.missed - before.missed, c.missed);
  EXPECT_EQ(has_line("# missed step"), c.missed > 0);
  const std::vector<rp_sim_step_run> runs = rp_sim_step_runs();
  EXPECT_EQ(runs.empty() ? 0 : runs.back().count, c.taken) << "a missed step is no step of the motor";
}

INSTANTIATE_TEST_SUITE_P(
    board, step_pulse_test,
    testing::Values(
        // The firmware's fastest steps: 450 us half-periods, 1111 steps per second.
        pulse_case{"firmware_fastest_mode_0", {0, 0, 0}, 450.0, 450.0, 2, 0},
        // Pull-out at 1.5 turns per second: 651 us per step in mode 0.
        pulse_case{"just_under_pull_out_mode_0", {0, 0, 0}, 330.0, 330.0, 2, 0},
        pulse_case{"past_pull_out_mode_0", {0, 0, 0}, 300.0, 300.0, 1, 1},
        pulse_case{"a_tenth_of_the_firmware_period", {0, 0, 0}, 45.0, 45.0, 1, 1},
        // Sixteenth steps: 40.7 us per step.
        pulse_case{"mode_4_fast_but_followed", {1, 1, 1}, 25.0, 25.0, 2, 0},
        pulse_case{"past_pull_out_mode_4", {1, 1, 1}, 18.0, 18.0, 1, 1},
        pulse_case{"pulses_shorter_than_the_driver_needs", {0, 0, 0}, 0.5, 1000.0, 0, 2},
        pulse_case{"low_time_shorter_than_the_driver_needs", {0, 0, 0}, 1000.0, 0.5, 1, 1}),
    [](const testing::TestParamInfo<pulse_case>& info) { return info.param.name; });

struct direction_setup_case {
  const char* name;
  std::vector<int32_t> levels;  // the direction pin driven to each in turn, from 0, no time between
  double settle_us;             // from the last of them to the rising step edge
  int32_t units;                // where the step takes the shaft
  int32_t old_direction;
};

class direction_setup_test : public board_sim, public testing::WithParamInterface<direction_setup_case> {};

// The driver reads the direction at the rising step edge, but only a level that has stood for its
// set-up time: sooner after a change the step goes the old way, and is counted and remarked.
TEST_P(direction_setup_test, a_step_soon_after_a_change_goes_the_old_way) {
  const direction_setup_case& c = GetParam();
  rp_sim_set_motor_angle(90.0f);
  motor_pins(1, 0, 0, 0, 0);
  const int32_t start = rp_sim_motor_state().units;
  for (int32_t level : c.levels) rp_DpinSetState(16, level);
  rp_sim_advance_clock(c.settle_us);
  step();
  const rp_sim_motor m = rp_sim_motor_state();
  EXPECT_EQ(m.units - start, c.units);
  EXPECT_EQ(m.old_direction, c.old_direction);
  EXPECT_EQ(m.missed, 0);
  EXPECT_EQ(has_line("# step in the old direction"), c.old_direction > 0);
}

INSTANTIATE_TEST_SUITE_P(
    board, direction_setup_test,
    testing::Values(direction_setup_case{"at_once", {1}, 0.0, 16, 1},
                    direction_setup_case{"short_of_the_set_up_time", {1}, 0.5, 16, 1},
                    direction_setup_case{"after_the_firmware_s_hold", {1}, 1.0, -16, 0},
                    direction_setup_case{"back_and_forth_is_no_change", {1, 0}, 0.0, 16, 0},
                    direction_setup_case{"level_written_again", {0}, 0.0, 16, 0}),
    [](const testing::TestParamInfo<direction_setup_case>& info) { return info.param.name; });

TEST_F(board_sim, direction_one_stops_at_the_end_stop) {
  rp_sim_set_motor_angle(3.0f * 0.3515625f);
  motor_pins(1, 1, 0, 0, 0);
  EXPECT_FALSE(rp_sim_motor_state().end_stop_closed);
  for (int i = 0; i < 10; ++i) step();
  rp_sim_motor m = rp_sim_motor_state();
  EXPECT_EQ(m.units, 0);
  EXPECT_TRUE(m.end_stop_closed);
  EXPECT_EQ(m.blocked, 7);
  EXPECT_EQ(m.missed, 0);
  output(16, 0);
  rp_sim_advance_clock(1.0);  // the direction's set-up time
  step();
  m = rp_sim_motor_state();
  EXPECT_EQ(m.steps, 1);
  EXPECT_FALSE(m.end_stop_closed);
  const std::vector<rp_sim_step_run> runs = rp_sim_step_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].direction, 1);
  EXPECT_EQ(runs[0].count, 10);
  EXPECT_EQ(runs[1].direction, 0);
  EXPECT_EQ(runs[1].count, 1);

  rp_sim_set_motor_angle(-5.0f);
  EXPECT_TRUE(rp_sim_motor_state().end_stop_closed) << "nothing lies below home";
  EXPECT_EQ(rp_sim_motor_state().units, 0);
}

TEST_F(board_sim, a_mode_change_keeps_the_angle) {
  rp_sim_set_motor_angle(0.0f);
  motor_pins(1, 0, 0, 0, 0);
  step();
  output(18, 1);
  output(19, 1);
  output(20, 1);
  step();
  EXPECT_FLOAT_EQ(rp_sim_motor_state().angle, 0.3515625f + 0.02197265625f);
}

// ---- Clock and time stamps ----

TEST_F(board_sim, a_held_clock_moves_only_when_told) {
  const double t0 = rp_sim_time_us();
  rp_sim_advance_clock(1234.5);
  EXPECT_DOUBLE_EQ(rp_sim_time_us() - t0, 1234.5);
  rp_sim_hold_clock(false);
  const double running = rp_sim_time_us();
  EXPECT_GE(running, t0 + 1234.5) << "released, it goes on from where it stood";
  EXPECT_LT(running, t0 + 1234.5 + 60e6);
}

// Whole microseconds of the board's clock, `after` microseconds past `t0`.
std::string stamp(double t0, double after) { return std::to_string(static_cast<int64_t>(std::floor(t0 + after))); }

TEST_F(board_sim, time_stamps_lead_every_trace_line_when_asked) {
  rp_sim_reset();
  rp_sim_hold_clock(true);
  const double t0 = std::floor(rp_sim_time_us()) + 1.25;  // a quarter past a whole microsecond
  rp_sim_advance_clock(t0 - rp_sim_time_us());
  rp_sim_trace_time(true);
  rp_Init();
  rp_sim_advance_clock(1500.5);
  rp_DpinSetState(7, 1);
  rp_sim_advance_clock(0.5);
  rp_AcqStart();
  const std::vector<std::string> expected = {stamp(t0, 0) + " rp_Init", stamp(t0, 1500.5) + " rp_DpinSetState 7 1",
                                             stamp(t0, 1500.5) + " # refused 9: pin 7 is an input",
                                             stamp(t0, 1501) + " rp_AcqStart"};
  EXPECT_EQ(rp_sim_calls(), expected);
}

// ---- Generator and the TGC the echoes see ----

TEST_F(board_sim, generator_refuses_what_the_board_cannot_hold) {
  std::vector<float> wave(16385, 0.5f);
  ASSERT_EQ(rp_GenArbWaveform(0, wave.data(), 16384), rp_sim_ok);
  std::vector<float> longer(16385, 0.25f);
  EXPECT_EQ(rp_GenArbWaveform(0, longer.data(), 16385), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_GenArbWaveform(0, nullptr, 16), rp_sim_error_no_argument);
  EXPECT_EQ(rp_sim_generator_state(0).samples, std::vector<float>(16384, 0.5f)) << "the old waveform stays";

  ASSERT_EQ(rp_GenAmp(0, 0.5f), rp_sim_ok);
  EXPECT_EQ(rp_GenAmp(0, 1.5f), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_GenAmp(0, -0.1f), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_sim_generator_state(0).amplitude, 0.5f);
  EXPECT_EQ(rp_GenOutEnable(2), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_GenFreq(0, 0.0f), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_GenWaveform(0, 10), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_GenWaveform(0, 6), rp_sim_error_unsupported);
  EXPECT_EQ(rp_GenMode(0, 2), rp_sim_error_unsupported);
  EXPECT_EQ(rp_GenBurstCount(0, 0), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_GenTriggerSource(0, 4), rp_sim_error_unsupported);
  EXPECT_EQ(rp_GenTriggerSource(0, 0), rp_sim_error_out_of_range);
}

int32_t trigger_state() {
  int32_t state = 1;
  rp_AcqGetTriggerState(&state);
  return state;
}

// How long the ADC takes to write the window after the trigger, in microseconds.
double window_us_at(int32_t factor, int32_t trigger_delay) { return (trigger_delay + 8192) * factor / 125.0; }
double window_us(int32_t decimation_code, int32_t trigger_delay) {
  constexpr int32_t factors[] = {1, 8, 64};
  return window_us_at(factors[decimation_code], trigger_delay);
}

// Arms a capture at `angle` with the decimation `factor` set, fires it with a falling edge of the
// pulse pin, and lets the (held) clock run until the window is written.
void arm_and_fire(float angle, int32_t factor, int32_t trigger_delay) {
  rp_sim_set_motor_angle(angle);
  output(23, 1);
  rp_AcqStart();
  rp_AcqSetTriggerSrc(6);
  rp_AcqSetTriggerDelay(trigger_delay);
  rp_DpinSetState(23, 0);
  rp_sim_advance_clock(window_us_at(factor, trigger_delay));
}

// The same at the older library's decimation code.
void fire(float angle, int32_t decimation_code, int32_t trigger_delay) {
  rp_AcqSetDecimation(decimation_code);
  arm_and_fire(angle, std::array{1, 8, 64}[decimation_code], trigger_delay);
}

// Output 1 as the firmware arms it: a burst of `table` at each capture trigger.
void play_on_trigger(const std::vector<float>& table, float amplitude = 1.0f, float frequency = 2466.6665f,
                     int32_t bursts = 1, int32_t waveform = 7) {
  std::vector<float> copy = table;
  rp_GenWaveform(0, waveform);
  rp_GenArbWaveform(0, copy.data(), static_cast<uint32_t>(copy.size()));
  rp_GenMode(0, 1);
  rp_GenBurstCount(0, bursts);
  rp_GenAmp(0, amplitude);
  rp_GenFreq(0, frequency);
  rp_GenTriggerSource(0, 2);
  rp_GenOutEnable(0);
}

// Arms and triggers a capture at `angle` with the TGC control held at `tgc` volts.
void capture_at(float angle, int32_t decimation_code, float tgc, int32_t trigger_delay) {
  play_on_trigger(std::vector<float>(16384, tgc));
  fire(angle, decimation_code, trigger_delay);
}

// The loudest sample of the first 1024 after the trigger, undecimated.
float peak_of_capture() {
  std::vector<float> line(1024);
  uint32_t n = 1024;
  rp_AcqGetLatestDataV(0, &n, line.data());
  float p = 0.0f;
  for (float v : line) p = std::max(p, std::fabs(v));
  return p;
}

// The 4 mm reflector at 10 degrees (5.4 us after the pulse) under the TGC that `arm` gives.
float echo_under(const std::function<void()>& arm) {
  rp_sim_reset();
  rp_sim_hold_clock(true);
  rp_Init();
  arm();
  fire(10.0f, 0, 1024 - 8192);
  return peak_of_capture();
}

// Its expected ratio to the echo under a flat control of `reference` volts.
double gain_ratio(float volts, float reference) {
  return std::pow(10.0, 48.0 * (std::clamp(volts, 0.0f, 1.0f) - reference) / 20.0);
}

// A table of 16384 samples: `early` over the first 10 %, `late` over the rest.
std::vector<float> two_levels(float early, float late) {
  std::vector<float> t(16384, late);
  std::fill(t.begin(), t.begin() + 1638, early);
  return t;
}

struct tgc_case {
  const char* name;
  std::function<void()> arm;
  float level_seen;  // volts on the control input when the echo comes
};

TEST(board_sim_generator, waveform_amplitude_frequency_and_bursts_change_what_the_echoes_see) {
  const float reference = echo_under([] { play_on_trigger(std::vector<float>(16384, 0.2f)); });
  ASSERT_GT(reference, 0.1f);
  const tgc_case cases[] = {
      {"amplitude_scales_the_samples", [] { play_on_trigger(std::vector<float>(16384, 0.6f), 0.5f); }, 0.3f},
      {"dc_waveform", [] { play_on_trigger({}, 0.3f, 2466.6665f, 1, 5); }, 0.3f},
      {"negative_dc_is_no_gain", [] { play_on_trigger({}, 0.3f, 2466.6665f, 1, 8); }, 0.0f},
      // One period is 405 us at 2466.67 Hz; at 1 MHz one period is 1 us, so 5.4 us after the
      // trigger a single burst has ended (holding its last sample) while a long one plays on.
      {"within_the_first_tenth_of_the_period", [] { play_on_trigger(two_levels(0.1f, 0.3f)); }, 0.1f},
      {"one_burst_ends_and_holds_the_last_sample", [] { play_on_trigger(two_levels(0.3f, 0.1f), 1.0f, 1e6f); }, 0.1f},
      {"more_bursts_play_on", [] { play_on_trigger(two_levels(0.1f, 0.3f), 1.0f, 1e6f, 20); }, 0.3f},
      {"output_off_gives_0_V",
       [] {
         play_on_trigger(std::vector<float>(16384, 0.3f));
         rp_GenOutDisable(0);
       },
       0.0f},
      // A burst on another trigger source played long ago, when the output came on.
      {"burst_not_on_the_capture_trigger",
       [] {
         std::vector<float> t(16384, 0.3f);
         t.back() = 0.1f;
         play_on_trigger(t);
         rp_GenOutDisable(0);
         rp_GenTriggerSource(0, 1);
         rp_GenOutEnable(0);
         rp_sim_advance_clock(1e6);
       },
       0.1f},
  };
  for (const tgc_case& c : cases) {
    const double expected = gain_ratio(c.level_seen, 0.2f);
    EXPECT_NEAR(echo_under(c.arm) / reference, expected, 0.03 * expected) << c.name;
  }
}

TEST_F(board_sim, generator_samples_beyond_one_volt_are_clipped_and_counted) {
  std::vector<float> table(16384, 0.5f);
  std::fill(table.begin(), table.begin() + 100, 1.5f);
  play_on_trigger(table);
  EXPECT_EQ(rp_sim_generator_state(0).clipped, 100u);
  fire(10.0f, 0, 1024 - 8192);
  EXPECT_TRUE(has_line("# generator output 1 clips 100 of 16384 samples at +-1 V"));
  rp_GenAmp(0, 0.5f);
  EXPECT_EQ(rp_sim_generator_state(0).clipped, 0u) << "at half amplitude they fit";
}

// ---- Acquisition ----

struct trigger_case {
  const char* name;
  int32_t source;
  bool falling_edge;
  bool armed;
  bool triggers;
};

class trigger_test : public board_sim, public testing::WithParamInterface<trigger_case> {};

TEST_P(trigger_test, source_6_triggers_at_a_falling_edge_of_pin_23) {
  const trigger_case& c = GetParam();
  output(23, c.falling_edge ? 1 : 0);
  if (c.armed) rp_AcqStart();
  rp_AcqSetTriggerSrc(c.source);
  EXPECT_EQ(trigger_state(), 1);
  rp_DpinSetState(23, c.falling_edge ? 0 : 1);
  EXPECT_EQ(trigger_state(), c.triggers ? 0 : 1);
  EXPECT_EQ(rp_sim_acquisition_state().triggers, c.triggers ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(board, trigger_test,
                         testing::Values(trigger_case{"falling_edge", 6, true, true, true},
                                         trigger_case{"rising_edge", 6, false, true, false},
                                         trigger_case{"disabled", 0, true, true, false},
                                         trigger_case{"not_armed", 6, true, false, false}),
                         [](const testing::TestParamInfo<trigger_case>& info) { return info.param.name; });

TEST_F(board_sim, a_trigger_disarms_its_source_so_each_capture_sets_it_again) {
  output(23, 1);
  rp_AcqStart();
  rp_AcqSetTriggerSrc(6);
  rp_DpinSetState(23, 0);
  EXPECT_EQ(rp_sim_acquisition_state().trigger_source, 0);
  rp_DpinSetState(23, 1);
  rp_AcqStart();
  rp_DpinSetState(23, 0);
  EXPECT_EQ(trigger_state(), 1) << "armed without a source: no trigger";
  EXPECT_EQ(rp_sim_acquisition_state().triggers, 1);
}

TEST_F(board_sim, acquisition_refuses_codes_it_does_not_have) {
  ASSERT_EQ(rp_AcqSetDecimation(2), rp_sim_ok);
  EXPECT_EQ(rp_AcqSetDecimation(3), rp_sim_error_unsupported) << "decimation 1024 is not modelled";
  EXPECT_EQ(rp_AcqSetDecimation(6), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_AcqSetDecimation(-1), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_sim_acquisition_state().decimation, 64);
  EXPECT_EQ(rp_AcqSetGain(0, 2), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_AcqSetGain(2, 0), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_AcqSetTriggerSrc(10), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_AcqSetTriggerSrc(3), rp_sim_error_unsupported);
  EXPECT_EQ(rp_AcqGetTriggerState(nullptr), rp_sim_error_no_argument);
  uint32_t n = 4;
  EXPECT_EQ(rp_AcqGetLatestDataV(0, &n, nullptr), rp_sim_error_no_argument);
}

TEST_F(board_sim, no_trigger_fault_keeps_the_capture_waiting) {
  rp_sim_set_no_trigger(true);
  output(23, 1);
  rp_AcqStart();
  rp_AcqSetTriggerSrc(6);
  rp_DpinSetState(23, 0);
  EXPECT_EQ(trigger_state(), 1);
}

struct fault_env_case {
  const char* name;
  const char* variable;
  const char* value;
  int32_t init_result;
  bool trigger_comes;
};

class fault_env_test : public testing::TestWithParam<fault_env_case> {
 protected:
  void TearDown() override { unsetenv(GetParam().variable); }
};

TEST_P(fault_env_test, environment_sets_the_fault) {
  const fault_env_case& c = GetParam();
  setenv(c.variable, c.value, 1);
  rp_sim_reset();
  EXPECT_EQ(rp_Init(), c.init_result);
  rp_DpinSetDirection(23, 1);
  rp_DpinSetState(23, 1);
  rp_AcqStart();
  rp_AcqSetTriggerSrc(6);
  rp_DpinSetState(23, 0);
  EXPECT_EQ(trigger_state() == 0, c.trigger_comes);
  rp_Release();
}

INSTANTIATE_TEST_SUITE_P(
    board, fault_env_test,
    testing::Values(
        // The board never opens, so every call after it is refused too.
        fault_env_case{"init_fail", "RP_SIM_INIT_FAIL", "1", rp_sim_error_open_memory, false},
        fault_env_case{"no_trigger", "RP_SIM_NO_TRIGGER", "1", rp_sim_ok, false},
        fault_env_case{"other_value_is_no_fault", "RP_SIM_INIT_FAIL", "0", rp_sim_ok, true}),
    [](const testing::TestParamInfo<fault_env_case>& info) { return info.param.name; });

// RP_SIM_STALL holds a call before it reaches the board, RP_SIM_CRASH raises a signal in it: a
// board library busy, or crashing, in its own code.
TEST(board_sim_faults, a_call_stalls_or_crashes_as_the_environment_says) {
  setenv("RP_SIM_STALL", "rp_AcqStart:200", 1);
  rp_sim_reset();
  rp_Init();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(rp_AcqStart(), rp_sim_ok);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
  EXPECT_TRUE(has_line("rp_AcqStart"));
  unsetenv("RP_SIM_STALL");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("RP_SIM_CRASH", ("rp_AcqGetTriggerState:" + std::to_string(SIGABRT)).c_str(), 1);
    rp_sim_reset();
    rp_Init();
    int32_t state = 1;
    rp_AcqGetTriggerState(&state);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  rp_sim_reset();
}

TEST_F(board_sim, decimation_averages_the_undecimated_samples) {
  capture_at(42.0f, 1, 0.3f, 2048 - 8192);
  std::vector<float> decimated(2048);
  uint32_t n = 2048;
  ASSERT_EQ(rp_AcqGetLatestDataV(0, &n, decimated.data()), rp_sim_ok);

  // The same capture undecimated, from the pure model with the capture's noise sequence.
  std::vector<float> tgc(16384, 0.3f);
  rp_sim_line_request raw{};
  raw.angle = rp_sim_motor_state().angle;
  raw.first_sample = 0;
  raw.decimation = 1;
  raw.averaging = true;
  raw.tgc = tgc.data();
  raw.tgc_length = 16384;
  raw.tgc_frequency = 2466.6665f;
  raw.tgc_periods = 1;
  raw.noise_seed = 1;  // the first trigger since reset
  std::vector<float> full(2048 * 8);
  rp_sim_make_line(raw, full.data(), 2048 * 8);
  for (int k = 0; k < 2048; ++k) {
    double sum = 0.0;
    for (int r = 0; r < 8; ++r) sum += full[8 * k + r];
    ASSERT_NEAR(decimated[k], sum / 8.0, 1e-6) << "sample " << k;
  }

  // Averaging off: the first of each eight.
  rp_AcqSetAveraging(0);
  rp_DpinSetState(23, 1);
  rp_AcqStart();
  rp_AcqSetTriggerSrc(6);
  rp_DpinSetState(23, 0);
  rp_sim_advance_clock(window_us(1, 2048 - 8192));
  raw.noise_seed = 2;
  rp_sim_make_line(raw, full.data(), 2048 * 8);
  ASSERT_EQ(rp_AcqGetLatestDataV(0, &n, decimated.data()), rp_sim_ok);
  for (int k = 0; k < 2048; ++k) ASSERT_EQ(decimated[k], full[8 * k]) << "sample " << k;
}

TEST(board_sim_acquisition, gain_setting_1_is_12_dB_above_setting_0) {
  auto peak_at = [](int32_t gain) {
    return echo_under([gain] {
      rp_AcqSetGain(0, gain);
      play_on_trigger(std::vector<float>(16384, 0.05f));
    });
  };
  const float lo = peak_at(0);
  const float hi = peak_at(1);
  EXPECT_LT(hi, 0.99f) << "not clipped";
  EXPECT_NEAR(hi / lo, std::pow(10.0, 12.0 / 20.0), 0.03);
}

TEST_F(board_sim, adc_clips_at_one_volt_and_counts_it) {
  capture_at(10.0f, 0, 1.0f, 1024 - 8192);  // 43.5 dB on the shallow reflector
  std::vector<float> line(1024);
  uint32_t n = 1024;
  rp_AcqGetLatestDataV(0, &n, line.data());
  EXPECT_EQ(*std::max_element(line.begin(), line.end()), 1.0f);
  EXPECT_EQ(*std::min_element(line.begin(), line.end()), -1.0f);
  const uint64_t clipped = rp_sim_acquisition_state().clipped;
  EXPECT_GT(clipped, 10u);
  EXPECT_TRUE(has_line("# adc clipped " + std::to_string(clipped) + " samples at +-1 V"));
}

// After the trigger the ADC writes the window sample by sample: a read before it is complete gets
// the latest samples written so far, partly from before the trigger, and is counted and remarked.
TEST_F(board_sim, a_read_before_the_window_is_written_gets_the_samples_so_far) {
  constexpr int32_t points = 1024;
  play_on_trigger(std::vector<float>(16384, 0.3f));
  rp_sim_set_motor_angle(10.0f);
  rp_AcqSetDecimation(1);  // 8: the window of 1024 samples takes 65.536 us
  output(23, 1);
  rp_AcqStart();
  rp_AcqSetTriggerSrc(6);
  rp_AcqSetTriggerDelay(points - 8192);
  rp_DpinSetState(23, 0);

  rp_sim_line_request expected{};
  std::vector<float> tgc(16384, 0.3f);
  expected.angle = rp_sim_motor_state().angle;
  expected.decimation = 8;
  expected.averaging = true;
  expected.tgc = tgc.data();
  expected.tgc_length = 16384;
  expected.tgc_frequency = 2466.6665f;
  expected.tgc_periods = 1;
  expected.noise_seed = 1;
  std::vector<float> line(points), model(points);
  for (const auto& [after_us, written] : {std::pair{16.384, 256}, {65.536, 1024}, {100.0, 1024}}) {
    SCOPED_TRACE(after_us);
    rp_sim_advance_clock(after_us - (rp_sim_time_us() - rp_sim_acquisition_state().trigger_time_us));
    uint32_t n = points;
    ASSERT_EQ(rp_AcqGetLatestDataV(0, &n, line.data()), rp_sim_ok);
    expected.first_sample = written - points;
    rp_sim_make_line(expected, model.data(), points);
    EXPECT_EQ(line, model) << "the latest " << points << " samples end at sample " << written;
  }
  EXPECT_EQ(rp_sim_acquisition_state().early_reads, 1);
  EXPECT_TRUE(has_line("# early read: 256 of the window's 1024 samples written since the trigger"));
}

TEST_F(board_sim, a_longer_read_gets_the_latest_buffer_and_its_count) {
  capture_at(10.0f, 0, 0.2f, 0);
  std::vector<float> line(20000, 9.0f);
  uint32_t n = 20000;
  rp_AcqGetLatestDataV(0, &n, line.data());
  EXPECT_EQ(n, 16384u);
  EXPECT_EQ(line[16384], 9.0f) << "nothing written past the board's buffer";
  EXPECT_LT(std::fabs(line[16383]), 1.0f);
}

TEST(board_sim_model, gain_is_the_report_low_mode_in_db) {
  EXPECT_FLOAT_EQ(rp_sim_gain_db(50.0f / 255.0f), 4.9117646f);
  EXPECT_FLOAT_EQ(rp_sim_gain_db(1.0f), 43.5f);
  EXPECT_FLOAT_EQ(rp_sim_gain_db(0.0f), -4.5f);
  const float a = rp_sim_echo_volts(10.0f, 2.0 * 0.004 / 1480.0, 0.1f);
  const float b = rp_sim_echo_volts(10.0f, 2.0 * 0.004 / 1480.0, 0.35f);
  EXPECT_NEAR(b / a, std::pow(10.0f, 12.0f / 20.0f), 1e-3);
}

TEST(board_sim_model, phantom_lies_in_the_default_sector_and_depths) {
  const std::vector<rp_sim_reflector> phantom = rp_sim_phantom();
  ASSERT_GE(phantom.size(), 4u);
  bool shallow = false;
  for (const rp_sim_reflector& r : phantom) {
    EXPECT_GE(r.angle, 0.0f);
    EXPECT_LE(r.angle, 45.0f);
    shallow = shallow || r.depth < 0.006f;
    // Each point is seen where the model says it is: the peak echo at its round trip.
    EXPECT_GT(std::fabs(rp_sim_echo_volts(r.angle, 2.0 * r.depth / 1480.0, 50.0f / 255.0f)), 0.05f);
  }
  EXPECT_TRUE(shallow) << "a default run (about 6 mm deep) must show something";
}

// Missed steps leave the beam where it was: the line is taken off its reflector.
TEST_F(board_sim, missed_steps_shift_the_line) {
  auto peak_after_two_steps = [](double half_period) {
    rp_sim_reset();
    rp_sim_hold_clock(true);
    rp_Init();
    rp_sim_set_motor_angle(10.0f - 3 * 0.3515625f);
    motor_pins(1, 0, 0, 0, 0);
    for (int k = 0; k < 3; ++k) step(half_period, half_period);
    play_on_trigger(std::vector<float>(16384, 0.3f));
    fire(rp_sim_motor_state().angle, 0, 1024 - 8192);
    return peak_of_capture();
  };
  const float on_time = peak_after_two_steps(450.0);
  const float too_fast = peak_after_two_steps(45.0);
  EXPECT_EQ(rp_sim_motor_state().missed, 2);
  EXPECT_LT(too_fast, 0.8f * on_time) << "two steps short of the reflector";
}

// ---- The board library of older or current board OS releases ----

using factor_set = int32_t (*)(uint32_t);
using factor_get = int32_t (*)(uint32_t*);

// As the firmware finds the current library's own functions: by name, in the whole process.
template <typename Call>
Call by_name(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_DEFAULT, name));
}

bool factor_functions_found() {
  const bool set = by_name<factor_set>("rp_AcqSetDecimationFactor") != nullptr;
  const bool get = by_name<factor_get>("rp_AcqGetDecimationFactor") != nullptr;
  EXPECT_EQ(set, get) << "one factor function without the other";
  return set && get;
}

struct library_env_case {
  const char* name;
  const char* value;  // of RP_SIM_LIBRARY; none: unset
  rp_sim_library_kind kind;
};

class library_env_test : public testing::TestWithParam<library_env_case> {};

// The firmware tells the libraries apart by the current one's functions alone: they are there
// exactly when the simulator plays that library, and then for the rest of the process.
TEST_P(library_env_test, factor_functions_are_found_only_when_the_current_library_plays) {
  const library_env_case& c = GetParam();
  in_child_process([&] {
    if (c.value != nullptr) setenv("RP_SIM_LIBRARY", c.value, 1);
    rp_sim_reset();
    EXPECT_EQ(rp_sim_library(), c.kind);
    EXPECT_EQ(factor_functions_found(), c.kind == rp_sim_library_current);
    unsetenv("RP_SIM_LIBRARY");
    rp_sim_reset();
    ASSERT_TRUE(rp_sim_set_library(rp_sim_library_current));
    EXPECT_TRUE(factor_functions_found());
    EXPECT_FALSE(rp_sim_set_library(rp_sim_library_older)) << "the functions it found are still there";
    EXPECT_EQ(rp_sim_library(), rp_sim_library_current);
  });
}

INSTANTIATE_TEST_SUITE_P(board, library_env_test,
                         testing::Values(library_env_case{"unset_is_older", nullptr, rp_sim_library_older},
                                         library_env_case{"older", "older", rp_sim_library_older},
                                         library_env_case{"current", "current", rp_sim_library_current},
                                         library_env_case{"unknown_is_older", "newest", rp_sim_library_older}),
                         [](const testing::TestParamInfo<library_env_case>& info) { return info.param.name; });

struct decimation_value_case {
  const char* name;
  rp_sim_library_kind kind;
  bool factor_call;  // through rp_AcqSetDecimationFactor, else rp_AcqSetDecimation
  int64_t value;
  int32_t result;
  int32_t factor;  // the ADC's afterwards; a refused value leaves the 8 set before
};

class decimation_value_test : public board_sim, public testing::WithParamInterface<decimation_value_case> {};

// The older library takes an index, the current one the factor itself (0 is none); either refuses
// what it does not have with the library's out-of-range code and changes nothing.
TEST_P(decimation_value_test, each_library_takes_its_own_values) {
  const decimation_value_case& c = GetParam();
  with_board_library(c.kind, [&] {
    ASSERT_EQ(rp_AcqSetDecimation(c.kind == rp_sim_library_current ? 8 : 1), rp_sim_ok);
    int32_t result = 0;
    std::string traced;
    if (c.factor_call) {
      const auto set = by_name<factor_set>("rp_AcqSetDecimationFactor");
      ASSERT_NE(set, nullptr);
      result = set(static_cast<uint32_t>(c.value));
      traced = "rp_AcqSetDecimationFactor " + std::to_string(static_cast<uint32_t>(c.value));
    } else {
      result = rp_AcqSetDecimation(static_cast<int32_t>(c.value));
      traced = "rp_AcqSetDecimation " + std::to_string(static_cast<int32_t>(c.value));
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(rp_sim_acquisition_state().decimation, c.factor);
    EXPECT_EQ(rp_sim_acquisition_state().decimation_code,
              c.kind == rp_sim_library_current ? c.factor : (c.factor == 1 ? 0 : c.factor == 8 ? 1 : 2));
    const std::vector<std::string> calls = rp_sim_calls();
    ASSERT_GE(calls.size(), 2u);
    const bool refused = c.result != rp_sim_ok;
    EXPECT_EQ(calls[calls.size() - (refused ? 2 : 1)], traced);
    if (refused) {
      EXPECT_EQ(calls.back().rfind("# refused " + std::to_string(c.result) + ": ", 0), 0u) << calls.back();
    }
    if (c.kind == rp_sim_library_current) {
      uint32_t factor = 0;
      ASSERT_EQ(by_name<factor_get>("rp_AcqGetDecimationFactor")(&factor), rp_sim_ok);
      EXPECT_EQ(factor, static_cast<uint32_t>(c.factor));
      EXPECT_EQ(rp_sim_calls().back(), "rp_AcqGetDecimationFactor " + std::to_string(c.factor));
    }
  });
}

constexpr auto older = rp_sim_library_older;
constexpr auto current = rp_sim_library_current;
constexpr int32_t out_of_range = rp_sim_error_out_of_range;
constexpr int32_t not_modelled = rp_sim_error_unsupported;

INSTANTIATE_TEST_SUITE_P(
    board, decimation_value_test,
    testing::Values(
        decimation_value_case{"older_index_0_is_1", older, false, 0, rp_sim_ok, 1},
        decimation_value_case{"older_index_2_is_64", older, false, 2, rp_sim_ok, 64},
        decimation_value_case{"older_index_4_is_8192_not_modelled", older, false, 4, not_modelled, 8},
        decimation_value_case{"older_index_6_is_none", older, false, 6, out_of_range, 8},
        // The current library's rp_AcqSetDecimation: the older index 1 and 2 are factors 1 and 2 here.
        decimation_value_case{"current_1_is_1", current, false, 1, rp_sim_ok, 1},
        decimation_value_case{"current_2_is_2", current, false, 2, rp_sim_ok, 2},
        decimation_value_case{"current_64_is_64", current, false, 64, rp_sim_ok, 64},
        decimation_value_case{"current_0_is_none", current, false, 0, out_of_range, 8},
        decimation_value_case{"current_24_is_no_factor", current, false, 24, out_of_range, 8},
        decimation_value_case{"current_negative", current, false, -8, out_of_range, 8},
        decimation_value_case{"current_128_not_modelled", current, false, 128, not_modelled, 8},
        decimation_value_case{"current_65536_not_modelled", current, false, 65536, not_modelled, 8},
        decimation_value_case{"current_131072_is_none", current, false, 131072, out_of_range, 8},
        decimation_value_case{"factor_1", current, true, 1, rp_sim_ok, 1},
        decimation_value_case{"factor_4", current, true, 4, rp_sim_ok, 4},
        decimation_value_case{"factor_32", current, true, 32, rp_sim_ok, 32},
        decimation_value_case{"factor_0_is_none", current, true, 0, out_of_range, 8},
        decimation_value_case{"factor_3_is_none", current, true, 3, out_of_range, 8},
        decimation_value_case{"factor_1024_not_modelled", current, true, 1024, not_modelled, 8},
        decimation_value_case{"factor_beyond_int32", current, true, 0x80000000ll, out_of_range, 8}),
    [](const testing::TestParamInfo<decimation_value_case>& info) { return info.param.name; });

// Like every call, the factor functions need an open board, and the read somewhere to write.
TEST_F(board_sim, factor_functions_are_refused_on_a_closed_board_and_without_an_argument) {
  with_board_library(rp_sim_library_current, [] {
    const auto set = by_name<factor_set>("rp_AcqSetDecimationFactor");
    const auto get = by_name<factor_get>("rp_AcqGetDecimationFactor");
    ASSERT_NE(set, nullptr);
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get(nullptr), rp_sim_error_no_argument);
    ASSERT_EQ(rp_Release(), rp_sim_ok);
    uint32_t factor = 7;
    EXPECT_EQ(set(8), rp_sim_error_not_open);
    EXPECT_EQ(get(&factor), rp_sim_error_not_open);
    EXPECT_EQ(factor, 7u);
    const std::vector<std::string> calls = rp_sim_calls();
    ASSERT_GE(calls.size(), 4u);
    const std::vector<std::string> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"rp_AcqSetDecimationFactor 8", "# refused 4: the board is not open",
                                              "rp_AcqGetDecimationFactor", "# refused 4: the board is not open"}));
    EXPECT_EQ(rp_sim_acquisition_state().decimation, 1);
  });
}

struct rate_case {
  const char* name;
  rp_sim_library_kind kind;
  bool factor_call;
  int32_t value;
  int32_t factor;  // the rate the ADC then samples at: 125 MHz / factor
};

class rate_test : public board_sim, public testing::WithParamInterface<rate_case> {};

// The ADC samples at the rate it was given: the 4 mm reflector's echo comes 5.4 us after the
// pulse, sample 676 / factor. So the older index handed to the current library puts it 8 or 32
// times too deep.
TEST_P(rate_test, the_echo_lands_at_the_sample_of_the_rate_given) {
  const rate_case& c = GetParam();
  with_board_library(c.kind, [&] {
    if (c.factor_call) {
      ASSERT_EQ(by_name<factor_set>("rp_AcqSetDecimationFactor")(static_cast<uint32_t>(c.value)), rp_sim_ok);
    } else {
      ASSERT_EQ(rp_AcqSetDecimation(c.value), rp_sim_ok);
    }
    constexpr int32_t points = 1024;
    play_on_trigger(std::vector<float>(16384, 0.3f));
    arm_and_fire(10.0f, c.factor, points - 8192);
    std::vector<float> line(points);
    uint32_t n = points;
    ASSERT_EQ(rp_AcqGetLatestDataV(0, &n, line.data()), rp_sim_ok);
    const auto peak =
        std::max_element(line.begin(), line.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_NEAR(static_cast<double>(peak - line.begin()), 2.0 * 0.004 / 1480.0 * 125e6 / c.factor, 2.0);
    EXPECT_GT(std::fabs(*peak), 0.02f);
    EXPECT_EQ(rp_sim_acquisition_state().early_reads, 0);
  });
}

INSTANTIATE_TEST_SUITE_P(board, rate_test,
                         testing::Values(rate_case{"older_index_1", older, false, 1, 8},
                                         rate_case{"current_1", current, false, 1, 1},
                                         rate_case{"current_2", current, false, 2, 2},
                                         rate_case{"current_factor_8", current, true, 8, 8},
                                         rate_case{"current_factor_16", current, true, 16, 16}),
                         [](const testing::TestParamInfo<rate_case>& info) { return info.param.name; });

// ---- Concurrency ----

// The scan thread drives the board while tests (and the control side) read it.
TEST_F(board_sim, state_reads_are_safe_while_another_thread_drives_the_board) {
  rp_sim_hold_clock(false);
  std::thread scan([] {
    stepper motor{};
    init_stepper(&motor);
    set_mode(&motor, 0);
    enable_stepper(&motor);
    init_pulse();
    float angle = 10.0f;
    float speed = 3.0f;
    for (int line = 0; line < 20; ++line) {
      rp_AcqStart();
      rp_AcqSetTriggerSrc(6);
      pulse();
      std::vector<float> samples(256);
      on_trigger_acquisition(samples.data(), 256);
      pulse();
      move(&motor, &angle, &speed, line % 2);
    }
  });
  int32_t last_units = -1;
  for (int k = 0; k < 2000; ++k) {
    const rp_sim_motor m = rp_sim_motor_state();
    EXPECT_GE(m.units, 0);
    last_units = m.units;
    (void)rp_sim_pin_state(23);
    (void)rp_sim_acquisition_state();
    if (k % 100 == 0) (void)rp_sim_calls();
  }
  scan.join();
  EXPECT_GE(last_units, 0);
  EXPECT_EQ(rp_sim_acquisition_state().triggers, 20);
  EXPECT_EQ(rp_sim_motor_state().missed, 0);
  EXPECT_EQ(rp_sim_motor_state().units, rp_sim_start_units) << "ten moves out, ten back";
}

// ---- Call trace ----

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trace_path(const char* tag) {
  return testing::TempDir() + "rp_sim_trace_" + tag + "_" + std::to_string(getpid()) + ".txt";
}

// On a held clock: the ADC writes the window of 12 samples in 0.096 us, read 1 us after the trigger.
void traced_calls() {
  rp_sim_hold_clock(true);
  rp_Init();
  rp_DpinSetDirection(23, 1);
  rp_DpinSetState(23, 1);
  int32_t level = 0;
  rp_DpinGetState(23, &level);
  float wave[3] = {0.5f, -1.0f, 0.1f};
  rp_GenArbWaveform(0, wave, 3);
  rp_GenAmp(0, 0.25f);
  rp_GenFreq(0, 2466.6665f);
  rp_AcqStart();
  rp_AcqSetTriggerSrc(6);
  rp_AcqSetTriggerDelay(-8180);
  int32_t state = 1;
  rp_AcqGetTriggerState(&state);  // not yet: no line
  rp_DpinSetState(23, 0);
  rp_AcqGetTriggerState(&state);
  rp_sim_advance_clock(1.0);
  std::vector<float> line(12);
  uint32_t n = 12;
  rp_AcqGetLatestDataV(0, &n, line.data());
}

const char expected_trace[] =
    "rp_Init\n"
    "rp_DpinSetDirection 23 1\n"
    "rp_DpinSetState 23 1\n"
    "rp_DpinGetState 23 1\n"
    "rp_GenArbWaveform 0 3 0.5 -1 0.100000001\n"
    "rp_GenAmp 0 0.25\n"
    "rp_GenFreq 0 2466.6665\n"
    "rp_AcqStart\n"
    "rp_AcqSetTriggerSrc 6\n"
    "rp_AcqSetTriggerDelay -8180\n"
    "rp_DpinSetState 23 0\n"
    "rp_AcqGetTriggerState 0\n"
    "rp_AcqGetLatestDataV 0 12\n";

TEST(board_sim_trace, one_line_per_call_flushed_at_release) {
  const std::string path = trace_path("release");
  setenv("RP_SIM_TRACE", path.c_str(), 1);
  rp_sim_reset();
  traced_calls();
  EXPECT_EQ(read_file(path), "") << "nothing written before the release";
  rp_Release();
  EXPECT_EQ(read_file(path), std::string(expected_trace) + "rp_Release\n");
  // A second run of the same process goes on in the same file.
  rp_Init();
  rp_Release();
  EXPECT_EQ(read_file(path), std::string(expected_trace) + "rp_Release\nrp_Init\nrp_Release\n");
  unsetenv("RP_SIM_TRACE");
  std::remove(path.c_str());
}

// A stalled call is remarked and the trace written out before the stall begins, so that a test
// reading the file meanwhile knows the call is held; the call's own line follows when it returns.
TEST(board_sim_trace, a_stall_is_written_out_before_it_begins) {
  const std::string path = trace_path("stall");
  std::remove(path.c_str());
  setenv("RP_SIM_TRACE", path.c_str(), 1);
  setenv("RP_SIM_STALL", "rp_AcqStart:400", 1);
  rp_sim_reset();
  rp_Init();
  std::atomic<bool> returned{false};
  std::thread held([&returned] {
    rp_AcqStart();
    returned = true;
  });
  const std::string during = "rp_Init\n# rp_AcqStart stalls for 400 ms\n";
  std::string seen;
  for (int waited = 0; waited < 5000 && seen != during; waited += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = read_file(path);
  }
  EXPECT_EQ(seen, during);
  EXPECT_FALSE(returned.load()) << "seen only after the stall";
  held.join();
  rp_Release();
  EXPECT_EQ(read_file(path), during + "rp_AcqStart\nrp_Release\n");
  unsetenv("RP_SIM_STALL");
  unsetenv("RP_SIM_TRACE");
  rp_sim_reset();
  std::remove(path.c_str());
}

TEST(board_sim_trace, flushed_at_exit_without_a_release) {
  const std::string path = trace_path("exit");
  std::remove(path.c_str());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("RP_SIM_TRACE", path.c_str(), 1);
    rp_sim_reset();
    traced_calls();
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The last line says what the process left the board at.
  EXPECT_EQ(read_file(path), std::string(expected_trace) + "at exit: motor disabled, generator off, board open\n");
  std::remove(path.c_str());
}

struct at_exit_case {
  const char* name;
  std::function<void()> leave;  // what the process does to the open board before it exits
  const char* last_line;
};

// The pins and the generator keep their state after the process: the trace's last line says what
// an exit left them at. A process killed by a signal writes no such line.
TEST(board_sim_trace, last_line_says_what_the_process_left_the_board_at) {
  const at_exit_case cases[] = {
      {"motor_and_generator_left_on",
       [] {
         output(21, 1);
         rp_GenOutEnable(0);
       },
       "at exit: motor enabled, generator on, board open"},
      {"torn_down",
       [] {
         output(21, 1);
         rp_GenOutEnable(0);
         rp_DpinSetState(21, 0);
         rp_GenOutDisable(0);
         rp_Release();
       },
       "at exit: motor disabled, generator off, board released"},
      {"killed", [] { raise(SIGKILL); }, nullptr},
  };
  for (const at_exit_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = trace_path(c.name);
    std::remove(path.c_str());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("RP_SIM_TRACE", path.c_str(), 1);
      rp_sim_reset();
      rp_Init();
      rp_Release();  // the trace so far is in the file
      rp_Init();
      c.leave();
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::istringstream lines(read_file(path));
    std::string line, last;
    while (std::getline(lines, line)) last = line;
    EXPECT_EQ(last, c.last_line != nullptr ? c.last_line : "rp_Release");
    std::remove(path.c_str());
  }
}

// RP_SIM_TRACE_TIME=1 puts the board's time in whole microseconds before every line, and
// changes nothing else.
TEST(board_sim_trace, time_column_from_the_environment) {
  const std::string path = trace_path("time");
  setenv("RP_SIM_TRACE", path.c_str(), 1);
  setenv("RP_SIM_TRACE_TIME", "1", 1);
  rp_sim_reset();
  rp_sim_hold_clock(true);
  rp_sim_advance_clock(42.9);
  const double t0 = rp_sim_time_us();
  traced_calls();
  rp_sim_advance_clock(1000000.0);
  rp_Release();
  unsetenv("RP_SIM_TRACE_TIME");
  unsetenv("RP_SIM_TRACE");
  std::string expected;
  std::istringstream lines(std::string(expected_trace) + "rp_Release\n");
  for (std::string line; std::getline(lines, line);) {
    const double after = line == "rp_Release" ? 1e6 + 1.0 : (line == "rp_AcqGetLatestDataV 0 12" ? 1.0 : 0.0);
    expected += stamp(t0, after) + " " + line + "\n";
  }
  EXPECT_EQ(read_file(path), expected);
  std::remove(path.c_str());
}

}  // namespace
