// The simulated board on its own: what it models must hold, or the firmware's tests prove nothing.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board_library.h"
#include "rp_sim_control.h"
#include "stepper.h"
#include "talvineRP2.h"

namespace {

// Resets the simulated board before each test, because its pins, motor, generator and call list
// are shared by the whole process and would carry over from the test before.
class board_sim : public testing::Test {
 protected:
  void SetUp() override { rp_sim_reset(); }
};

// Makes the pin an output before setting its level, since a level set on an input stays in the
// latch and drives nothing.
void output(int32_t pin, int32_t level) {
  rp_DpinSetDirection(pin, 1);
  rp_DpinSetState(pin, level);
}

// ---- Pins ----

TEST_F(board_sim, pins_read_back_what_drives_them) {
  // Starts at a value no pin can have, so a read that reports success without writing the level is
  // noticed.
  int32_t level = 7;
  EXPECT_EQ(rp_DpinGetState(5, &level), rp_sim_ok);
  EXPECT_EQ(level, 0) << "an input reads low";
  rp_DpinSetState(5, 1);
  EXPECT_EQ(rp_sim_pin_state(5).level, 0) << "a latch on an input drives nothing";
  rp_DpinSetDirection(5, 1);
  EXPECT_EQ(rp_sim_pin_state(5).level, 1) << "the latch shows once the pin is an output";
  EXPECT_EQ(rp_DpinGetState(5, &level), rp_sim_ok);
  EXPECT_EQ(level, 1);
}

// The one value is tried both as a level and as a direction, since both accept only 0 and 1. The
// first two cases fail by their pin, the last by its value on a valid pin.
struct refused_pin_case {
  const char* name;
  int32_t pin;
  int32_t value;
};

class refused_pin_test : public board_sim, public testing::WithParamInterface<refused_pin_case> {};

TEST_P(refused_pin_test, out_of_range_is_refused_and_changes_nothing) {
  const refused_pin_case& c = GetParam();
  // Pin 3 is driven high first, so that a refused call which still changed it would show. For
  // "level_two" it is the very pin the refused calls name.
  output(3, 1);
  EXPECT_EQ(rp_DpinSetState(c.pin, c.value), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_DpinSetDirection(c.pin, c.value), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_sim_pin_state(3).level, 1);
}

INSTANTIATE_TEST_SUITE_P(board, refused_pin_test,
                         testing::Values(refused_pin_case{"pin_past_the_last", 24, 1},
                                         refused_pin_case{"negative_pin", -1, 0},
                                         refused_pin_case{"level_two", 3, 2}),
                         [](const testing::TestParamInfo<refused_pin_case>& info) { return info.param.name; });

// ---- Motor ----

void step() {
  rp_DpinSetState(17, 1);
  rp_DpinSetState(17, 0);
}

// Uses the same pins as init_stepper, but calls the board directly, so the driver model is tested
// apart from the stepper code. The step pin comes last and low: enable, direction and mode are in
// place before the first edge.
void motor_pins(int32_t enable, int32_t direction, int32_t m1, int32_t m2, int32_t m3) {
  output(21, enable);
  output(16, direction);
  output(20, m1);
  output(19, m2);
  output(18, m3);
  output(17, 0);
}

struct driver_mode_case {
  const char* name;
  int32_t m1, m2, m3;
  int32_t step_per_turn;
};

class driver_mode_test : public board_sim, public testing::WithParamInterface<driver_mode_case> {};

// Four steps from angle 0 turn 4 x 360 / 1024 = 1.40625 degrees with the mode pins at 000, and
// 0.087890625 degrees at 111.
TEST_P(driver_mode_test, step_angle_follows_the_mode_pins) {
  const driver_mode_case& c = GetParam();
  rp_sim_set_motor_angle(0.0f);
  motor_pins(1, 0, c.m1, c.m2, c.m3);
  for (int i = 0; i < 4; ++i) step();
  const rp_sim_motor m = rp_sim_motor_state();
  EXPECT_EQ(m.step_per_turn, c.step_per_turn);
  EXPECT_EQ(m.steps, 4);
  EXPECT_FLOAT_EQ(m.angle, 4.0f * 360.0f / static_cast<float>(c.step_per_turn));
}

// The same five pin patterns and step counts as the table behind set_mode. The two must change
// together, or the firmware's angles no longer match the simulated motor.
INSTANTIATE_TEST_SUITE_P(board, driver_mode_test,
                         testing::Values(driver_mode_case{"pins_000", 0, 0, 0, 1024},
                                         driver_mode_case{"pins_100", 1, 0, 0, 2048},
                                         driver_mode_case{"pins_010", 0, 1, 0, 4096},
                                         driver_mode_case{"pins_110", 1, 1, 0, 8192},
                                         driver_mode_case{"pins_111", 1, 1, 1, 16384}),
                         [](const testing::TestParamInfo<driver_mode_case>& info) { return info.param.name; });

TEST_F(board_sim, a_step_is_a_rising_edge_of_pin_17_while_enabled) {
  rp_sim_set_motor_angle(0.0f);
  motor_pins(0, 0, 0, 0, 0);
  step();
  EXPECT_EQ(rp_sim_motor_state().steps, 0) << "driver disabled";

  output(21, 1);
  rp_DpinSetState(17, 1);
  rp_DpinSetState(17, 1);  // no new edge
  EXPECT_EQ(rp_sim_motor_state().steps, 1);
  rp_DpinSetState(17, 0);
  EXPECT_EQ(rp_sim_motor_state().steps, 1) << "the falling edge is no step";

  // The latch is low at this point, so the write that follows would be a rising edge if the pin
  // were still an output.
  rp_DpinSetDirection(17, 0);
  rp_DpinSetState(17, 1);
  EXPECT_EQ(rp_sim_motor_state().steps, 1) << "an input pin drives nothing";
}

TEST_F(board_sim, direction_one_stops_at_the_end_stop) {
  // Three steps above the stop: of the ten pulses in direction 1, the last seven push against it.
  rp_sim_set_motor_angle(3.0f * 0.3515625f);
  motor_pins(1, 1, 0, 0, 0);
  for (int i = 0; i < 10; ++i) step();
  EXPECT_EQ(rp_sim_motor_state().units, 0);
  output(16, 0);
  step();
  // The seven blocked pulses leave no debt behind: the first step away from the stop counts at
  // once.
  EXPECT_EQ(rp_sim_motor_state().steps, 1);
  const std::vector<rp_sim_step_run> runs = rp_sim_step_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].direction, 1);
  // Runs count the pulses sent, not the distance moved, so the blocked ones are included. A change
  // of direction starts a new run.
  EXPECT_EQ(runs[0].count, 10);
  EXPECT_EQ(runs[1].direction, 0);
  EXPECT_EQ(runs[1].count, 1);
}

TEST_F(board_sim, a_mode_change_keeps_the_angle) {
  rp_sim_set_motor_angle(0.0f);
  motor_pins(1, 0, 0, 0, 0);
  step();
  // The pins change one by one and pass through 001 and 011, which are not in the mode table. That
  // does no harm, as no step edge falls in between.
  output(18, 1);
  output(19, 1);
  output(20, 1);
  step();
  EXPECT_FLOAT_EQ(rp_sim_motor_state().angle, 0.3515625f + 0.02197265625f);
}

// ---- Generator ----

TEST_F(board_sim, generator_refuses_what_the_board_cannot_hold) {
  // One sample more than the board holds, although only 16384 are passed here. The second waveform
  // has another level, so the check can tell which of the two is stored.
  std::vector<float> wave(16385, 0.5f);
  ASSERT_EQ(rp_GenArbWaveform(0, wave.data(), 16384), rp_sim_ok);
  std::vector<float> longer(16385, 0.25f);
  EXPECT_EQ(rp_GenArbWaveform(0, longer.data(), 16385), rp_sim_error_too_long);
  EXPECT_EQ(rp_sim_generator_state(0).samples, std::vector<float>(16384, 0.5f)) << "the old waveform stays";

  // A valid amplitude goes in first, so that the check after the two refused ones shows it was
  // kept rather than clipped to 0 or 1.
  ASSERT_EQ(rp_GenAmp(0, 0.5f), rp_sim_ok);
  EXPECT_EQ(rp_GenAmp(0, 1.5f), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_GenAmp(0, -0.1f), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_sim_generator_state(0).amplitude, 0.5f);
  EXPECT_EQ(rp_GenOutEnable(2), rp_sim_error_out_of_range);
  EXPECT_EQ(rp_GenFreq(0, 0.0f), rp_sim_error_out_of_range);
}

// ---- Acquisition ----

int32_t trigger_state() {
  // The state is 0 once the trigger has come and 1 while waiting. Starting at 1 makes a call that
  // writes nothing read as still waiting.
  int32_t state = 1;
  rp_AcqGetTriggerState(&state);
  return state;
}

// Each refused case differs from "falling_edge" in one field, so it shows that this one condition
// alone keeps the trigger away.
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
  // The pin is put at the level before the edge while nothing is armed yet, so the write further
  // down is the first edge the capture can see.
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
                                         trigger_case{"other_source", 2, true, true, false},
                                         trigger_case{"not_armed", 6, true, false, false}),
                         [](const testing::TestParamInfo<trigger_case>& info) { return info.param.name; });

// The same sequence as the "falling_edge" case, which does trigger; only the fault makes the
// difference. This is the state in which on_trigger_acquisition gives up after its 250 ms limit.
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
  bool init_fails;
  bool trigger_comes;
};

// Does not build on board_sim: the variable has to be set before the reset, and that fixture would
// reset first. TearDown removes it again, or later tests in this process would inherit the fault.
class fault_env_test : public testing::TestWithParam<fault_env_case> {
 protected:
  void TearDown() override { unsetenv(GetParam().variable); }
};

TEST_P(fault_env_test, environment_sets_the_fault) {
  const fault_env_case& c = GetParam();
  setenv(c.variable, c.value, 1);
  rp_sim_reset();
  // A failed init is no end: "init_fail" still expects the trigger to come, as init_RP also goes
  // on after a failure.
  EXPECT_EQ(rp_Init() != rp_sim_ok, c.init_fails);
  output(23, 1);
  rp_AcqStart();
  rp_AcqSetTriggerSrc(6);
  rp_DpinSetState(23, 0);
  EXPECT_EQ(trigger_state() == 0, c.trigger_comes);
  rp_Release();
}

INSTANTIATE_TEST_SUITE_P(board, fault_env_test,
                         testing::Values(fault_env_case{"init_fail", "RP_SIM_INIT_FAIL", "1", true, true},
                                         fault_env_case{"no_trigger", "RP_SIM_NO_TRIGGER", "1", false, false},
                                         fault_env_case{"other_value_is_no_fault", "RP_SIM_INIT_FAIL", "0", false,
                                                        true}),
                         [](const testing::TestParamInfo<fault_env_case>& info) { return info.param.name; });

// Arms and triggers a capture at `angle` with the TGC control held at `tgc` volts.
void capture_at(float angle, int32_t decimation_code, float tgc, int32_t trigger_delay) {
  // The generator is fully set before the edge, since its burst starts with the capture. The
  // decimation is given as the older library's index: 0 for 1, 1 for 8.
  rp_sim_set_motor_angle(angle);
  std::vector<float> flat(16384, tgc);
  rp_GenArbWaveform(0, flat.data(), 16384);
  rp_GenMode(0, 1);
  rp_GenAmp(0, 1.0f);
  rp_GenFreq(0, 2466.6665f);
  rp_GenTriggerSource(0, 2);
  rp_GenOutEnable(0);
  rp_AcqSetDecimation(decimation_code);
  // The pulse pin idles high before the capture is armed; lowering it at the end gives the falling
  // edge that source 6 waits for.
  output(23, 1);
  rp_AcqStart();
  rp_AcqSetTriggerSrc(6);
  rp_AcqSetTriggerDelay(trigger_delay);
  rp_DpinSetState(23, 0);
}

TEST_F(board_sim, decimation_averages_the_undecimated_samples) {
  // The trigger delay follows trigg's formula with a delay of 0: 0 + 2048 - 8192 = -6144, so the
  // samples read begin at the trigger. Averaging is not set here, so the test relies on it being
  // on after a reset.
  capture_at(42.0f, 1, 0.3f, 2048 - 8192);
  std::vector<float> decimated(2048);
  uint32_t n = 2048;
  ASSERT_EQ(rp_AcqGetLatestDataV(0, &n, decimated.data()), rp_sim_ok);

  // The same capture undecimated, from the pure model with the capture's noise sequence.
  std::vector<float> tgc(16384, 0.3f);
  rp_sim_line_request raw{};
  // Read back from the motor instead of repeating 42, so both lines are made at the angle the
  // simulation really holds.
  raw.angle = rp_sim_motor_state().angle;
  raw.first_sample = 0;
  raw.decimation = 1;
  raw.averaging = true;
  raw.tgc = tgc.data();
  raw.tgc_length = 16384;
  raw.tgc_frequency = 2466.6665f;
  raw.noise_seed = 1;  // the first trigger since reset
  std::vector<float> full(2048 * 8);
  rp_sim_make_line(raw, full.data(), 2048 * 8);
  for (int k = 0; k < 2048; ++k) {
    double sum = 0.0;
    // Decimated sample k is the mean of the eight raw samples from 8k on: k = 1 takes 8 to 15.
    for (int r = 0; r < 8; ++r) sum += full[8 * k + r];
    ASSERT_NEAR(decimated[k], sum / 8.0, 1e-6) << "sample " << k;
  }
}

TEST_F(board_sim, adc_clips_at_one_volt) {
  // 1024 samples of 8 ns last 8.19 us, a depth of about 6.06 mm there and back at 1480 m/s, so the
  // shallow reflector lies within the line.
  capture_at(10.0f, 0, 1.0f, 1024 - 8192);  // 43.5 dB on the shallow reflector
  std::vector<float> line(1024);
  uint32_t n = 1024;
  rp_AcqGetLatestDataV(0, &n, line.data());
  // Exact equality is meant: a clipped sample sits on the limit itself, while a merely strong echo
  // would miss it.
  EXPECT_EQ(*std::max_element(line.begin(), line.end()), 1.0f);
  EXPECT_EQ(*std::min_element(line.begin(), line.end()), -1.0f);
}

TEST_F(board_sim, a_longer_read_gets_the_latest_buffer_and_its_count) {
  capture_at(10.0f, 0, 0.2f, 0);
  // 9 lies outside the converter's range of 1 V either way, so an untouched element can be told
  // from a sample. Index 16383 must have been overwritten and 16384 must not.
  std::vector<float> line(20000, 9.0f);
  // The count goes both ways: the size asked for on entry, the number of samples delivered on
  // return.
  uint32_t n = 20000;
  rp_AcqGetLatestDataV(0, &n, line.data());
  EXPECT_EQ(n, 16384u);
  EXPECT_EQ(line[16384], 9.0f) << "nothing written past the board's buffer";
  EXPECT_LT(std::fabs(line[16383]), 1.0f);
}

TEST_F(board_sim, tgc_is_followed_only_when_its_burst_starts_with_the_capture) {
  auto peak = [](bool synchronised) {
    // Both runs start from a reset, so the second does not inherit the generator's trigger source
    // from the first.
    rp_sim_reset();
    capture_at(10.0f, 0, 0.2f, 1024 - 8192);
    if (!synchronised) {
      // Re-arm with the generator on another trigger source: the control input sees 0 V.
      rp_GenTriggerSource(0, 1);
      // The pin was left low by the first capture and must rise again to give another falling
      // edge. The trigger source of the capture is not set anew; it stays from capture_at.
      rp_DpinSetState(23, 1);
      rp_AcqStart();
      rp_DpinSetState(23, 0);
    }
    std::vector<float> line(1024);
    uint32_t n = 1024;
    rp_AcqGetLatestDataV(0, &n, line.data());
    float p = 0.0f;
    for (float v : line) p = std::max(p, std::fabs(v));
    return p;
  };
  // The gain rises by 48 dB per volt, so 0.2 V against 0 V is 9.6 dB, a factor of about 3.02. The
  // low control voltage matters: an echo clipped at 1 V would spoil the ratio.
  EXPECT_NEAR(peak(true) / peak(false), std::pow(10.0f, 48.0f * 0.2f / 20.0f), 0.05);
}

TEST(board_sim_model, gain_is_the_report_low_mode_in_db) {
  // The model is 48 dB per volt less 4.5 dB: 50/255 V gives 9.41 - 4.5 = 4.91 dB.
  EXPECT_FLOAT_EQ(rp_sim_gain_db(50.0f / 255.0f), 4.9117646f);
  EXPECT_FLOAT_EQ(rp_sim_gain_db(1.0f), 43.5f);
  EXPECT_FLOAT_EQ(rp_sim_gain_db(0.0f), -4.5f);
  // The time is the round trip to 4 mm, about 5.4 us. Angle and time are the same in both calls,
  // so only the gain differs: 0.25 V more is 12 dB, a factor of about 3.98.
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
    // One shallow reflector is enough; the others may lie deeper than a default line reaches.
    shallow = shallow || r.depth < 0.006f;
    // Each point is seen where the model says it is: the peak echo at its round trip.
    EXPECT_GT(std::fabs(rp_sim_echo_volts(r.angle, 2.0 * r.depth / 1480.0, 50.0f / 255.0f)), 0.05f);
  }
  EXPECT_TRUE(shallow) << "a default run (about 6 mm deep) must show something";
}

// ---- Concurrency ----

// The scan thread drives the board while tests (and the control side) read it.
TEST_F(board_sim, state_reads_are_safe_while_another_thread_drives_the_board) {
  // init_pulse leaves the pin high, so the first pulse of a line makes the falling edge and the
  // second restores the level. Dropping either would turn the next line's edge around and lose its
  // trigger.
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
      // The first move cuts 10 degrees to 28 whole steps, 9.84375 degrees, and writes that back,
      // so each later move is 28 steps too. Even lines go away from the end stop and odd ones
      // return, so the stop is not reached and the sum is zero.
      move(&motor, &angle, &speed, line % 2);
    }
  });
  // Not a valid position: the check after the join shows that the loop did read the motor.
  int32_t last_units = -1;
  for (int k = 0; k < 2000; ++k) {
    const rp_sim_motor m = rp_sim_motor_state();
    EXPECT_GE(m.units, 0);
    last_units = m.units;
    (void)rp_sim_pin_state(23);
    (void)rp_sim_acquisition_state();
    // Read less often than the rest, as the list of calls grows with each line.
    if (k % 100 == 0) (void)rp_sim_calls();
  }
  // The exact totals below hold only once the scan thread has finished; during the run only ranges
  // can be checked.
  scan.join();
  EXPECT_GE(last_units, 0);
  EXPECT_EQ(rp_sim_acquisition_state().triggers, 20);
  EXPECT_EQ(rp_sim_motor_state().units, rp_sim_start_units) << "ten moves out, ten back";
}

// ---- Call trace ----

std::string read_file(const std::string& path) {
  // A file that does not exist reads as an empty string, so "nothing written" holds whether or not
  // the trace has been created.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process number keeps test processes running at the same time out of each other's trace, and
// the tag does so for the tests within one.
std::string trace_path(const char* tag) {
  return testing::TempDir() + "rp_sim_trace_" + tag + "_" + std::to_string(getpid()) + ".txt";
}

// One pass over calls with no argument, integers, floats, an array and values read back, so that
// the expected trace covers each form. It does not release the board; the callers decide how the
// trace ends.
void traced_calls() {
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
  std::vector<float> line(12);
  uint32_t n = 12;
  rp_AcqGetLatestDataV(0, &n, line.data());
}

// Must follow traced_calls line by line. Floats have up to nine significant digits, enough to give
// back the same float, hence 0.100000001 for 0.1f. Of the two trigger state polls only the one
// that saw the trigger is listed.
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
  // Set before the reset, and removed at the end so that later tests do not write to this file.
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

TEST(board_sim_trace, flushed_at_exit_without_a_release) {
  const std::string path = trace_path("exit");
  // The trace is appended to, so a file left by an earlier process with the same number would make
  // the comparison fail.
  std::remove(path.c_str());
  // The flush happens when a process ends, so a child has to end for it. Its environment is its
  // own: the parent needs no unsetenv.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("RP_SIM_TRACE", path.c_str(), 1);
    rp_sim_reset();
    traced_calls();
    // std::exit runs the exit handlers, which _exit would skip. It also keeps the child from
    // returning into the test runner and running the remaining tests a second time.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal fails here, before its trace is read. The trace has no "rp_Release"
  // line, since the exit alone wrote it out.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(read_file(path), expected_trace);
  std::remove(path.c_str());
}

}  // namespace
