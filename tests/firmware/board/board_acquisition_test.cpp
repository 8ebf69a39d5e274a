// Board start, pulse pin and one echo capture per line, checked on the simulated board.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_library.h"
#include "rp_sim_control.h"
#include "settings.h"
#include "talvineRP2.h"

namespace {

class board_capture : public testing::Test {
 protected:
  void SetUp() override {
    rp_sim_reset();
    Settings_init(&s);
  }
  void set_points(uint16_t n) {
    s.data[number_of_point_msb] = static_cast<uint8_t>(n >> 8);
    s.data[number_of_point_lsb] = static_cast<uint8_t>(n & 0xff);
  }
  void set_delay(uint16_t d) {
    s.data[delay_msb] = static_cast<uint8_t>(d >> 8);
    s.data[delay_lsb] = static_cast<uint8_t>(d & 0xff);
  }
  Settings s{};
};

// ---- rp_Init and the pulse pin ----

struct init_case {
  const char* name;
  bool init_fails;
  const char* console;
};

class init_RP_test : public board_capture, public testing::WithParamInterface<init_case> {};

// A failed start does not stop the scan: the pulse pin is still prepared, and a board that did not
// open refuses it.
TEST_P(init_RP_test, pulse_pin_is_prepared_either_way) {
  const init_case& c = GetParam();
  rp_sim_set_init_fail(c.init_fails);
  testing::internal::CaptureStdout();
  init_RP();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
  EXPECT_EQ(rp_sim_board_state().initialised, !c.init_fails);
  EXPECT_EQ(rp_sim_board_state().init_calls, 1);
  std::vector<std::string> calls;
  for (const std::string& line : rp_sim_calls())
    if (line[0] != '#') calls.push_back(line);
  const std::vector<std::string> expected = {"rp_Init", "rp_DpinSetDirection 23 1", "rp_DpinSetState 23 1"};
  EXPECT_EQ(calls, expected);
  const rp_sim_pin pin = rp_sim_pin_state(pulse_pin);
  EXPECT_EQ(pin.direction, c.init_fails ? 0 : 1);
  EXPECT_EQ(pin.level, c.init_fails ? 0 : 1);
  EXPECT_EQ(rp_sim_board_state().refused, c.init_fails ? 3 : 0);

  close_RP();
  EXPECT_FALSE(rp_sim_board_state().initialised);
  EXPECT_EQ(rp_sim_board_state().release_calls, 1);
}

INSTANTIATE_TEST_SUITE_P(board, init_RP_test,
                         testing::Values(init_case{"board_ready", false, ""},
                                         init_case{"init_fails", true, "Rp api init failed!\n"}),
                         [](const testing::TestParamInfo<init_case>& info) { return info.param.name; });

TEST_F(board_capture, pulse_inverts_the_pin_each_call) {
  rp_Init();
  init_pulse();
  ASSERT_EQ(rp_sim_pin_state(pulse_pin).level, 1);
  pulse();
  EXPECT_EQ(rp_sim_pin_state(pulse_pin).level, 0);
  pulse();
  EXPECT_EQ(rp_sim_pin_state(pulse_pin).level, 1);
  const std::vector<std::string> expected = {"rp_Init",
                                             "rp_DpinSetDirection 23 1", "rp_DpinSetState 23 1",
                                             "rp_DpinGetState 23 1",     "rp_DpinSetState 23 0",
                                             "rp_DpinGetState 23 0",     "rp_DpinSetState 23 1"};
  EXPECT_EQ(rp_sim_calls(), expected);
}

// ---- Acquisition set-up ----

struct decimation_case {
  const char* name;
  uint8_t decimation;
  int32_t factor;  // what the ADC then samples at: 125 MHz / factor
};

class init_acquisition_test : public board_capture, public testing::WithParamInterface<decimation_case> {};

TEST_P(init_acquisition_test, sets_the_adc_up_for_the_decimation) {
  const decimation_case& c = GetParam();
  rp_Init();
  rp_AcqSetAveraging(0);
  s.data[decimation] = c.decimation;
  init_acquisition(s);
  const rp_sim_acquisition adc = rp_sim_acquisition_state();
  EXPECT_EQ(adc.decimation, c.factor);
  // Decimation 1 leaves averaging as it was; the others average the samples they drop.
  EXPECT_EQ(adc.averaging, c.factor != 1);
  EXPECT_EQ(adc.gain[0], 0) << "input 1 at gain setting 0 (LO)";
  EXPECT_EQ(rp_sim_board_state().refused, 0);
}

INSTANTIATE_TEST_SUITE_P(board, init_acquisition_test,
                         testing::Values(decimation_case{"by_1", 1, 1}, decimation_case{"by_8", 8, 8},
                                         decimation_case{"by_16", 16, 64}, decimation_case{"by_64", 64, 64},
                                         decimation_case{"by_248", 248, 64}),
                         [](const testing::TestParamInfo<decimation_case>& info) { return info.param.name; });

struct trigger_delay_case {
  const char* name;
  uint16_t delay;
  uint16_t record_points;  // in the settings record
  uint32_t points;         // what the line reads
  int32_t trigger_delay;
};

class trigg_test : public board_capture, public testing::WithParamInterface<trigger_delay_case> {};

// Arm, then the source (a trigger clears it), then the delay.
TEST_P(trigg_test, arms_a_capture_with_the_window_delay) {
  const trigger_delay_case& c = GetParam();
  rp_Init();
  set_delay(c.delay);
  set_points(c.record_points);
  trigg(s, c.points);
  const std::vector<std::string> expected = {"rp_Init", "rp_AcqStart", "rp_AcqSetTriggerSrc 6",
                                             "rp_AcqSetTriggerDelay " + std::to_string(c.trigger_delay)};
  EXPECT_EQ(rp_sim_calls(), expected);
  EXPECT_TRUE(rp_sim_acquisition_state().armed);
  EXPECT_EQ(rp_sim_acquisition_state().trigger_delay, c.trigger_delay);
}

INSTANTIATE_TEST_SUITE_P(
    board, trigg_test,
    testing::Values(trigger_delay_case{"twelve_points_no_delay", 0, 12, 12, -8180},
                    trigger_delay_case{"defaults", 0, 1024, 1024, -7168},
                    trigger_delay_case{"longest_window", 16384, 16384, 16384, 24576},
                    // 2048 points sent during a run of 1024: the window must not slide by 1024.
                    trigger_delay_case{"points_of_the_run_not_of_the_record", 0, 2048, 1024, -7168}),
    [](const testing::TestParamInfo<trigger_delay_case>& info) { return info.param.name; });

// ---- Trigger wait ----

TEST_F(board_capture, trigger_seen_at_the_first_poll_reads_the_samples_at_once) {
  init_RP();
  trigg(s, 1024);
  pulse();
  std::vector<float> line(1024);
  rp_sim_record_calls(true);
  const int32_t queries_before = rp_sim_acquisition_state().state_queries;
  EXPECT_TRUE(on_trigger_acquisition(line.data(), 1024));
  EXPECT_EQ(rp_sim_acquisition_state().state_queries - queries_before, 1);
  const std::vector<std::string> calls = rp_sim_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "rp_AcqGetTriggerState 0");
  EXPECT_EQ(calls.back(), "rp_AcqGetLatestDataV 0 1024");
}

// A trigger that never comes must not hold a run (and its stop request) for ever.
TEST_F(board_capture, missing_trigger_ends_the_wait_and_the_next_line_still_works) {
  init_RP();
  rp_sim_set_no_trigger(true);
  trigg(s, 1024);
  pulse();
  std::vector<float> line(1024, 7.0f);
  EXPECT_FALSE(on_trigger_acquisition(line.data(), 1024));
  // The line still holds what the board gave, not stale values.
  EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](float v) { return std::fabs(v) < 0.01f; }));
  pulse();

  // An armed capture whose pulse never came times out the same way.
  rp_sim_set_no_trigger(false);
  trigg(s, 1024);
  EXPECT_FALSE(on_trigger_acquisition(line.data(), 1024));

  trigg(s, 1024);
  pulse();
  EXPECT_TRUE(on_trigger_acquisition(line.data(), 1024));
  pulse();
  EXPECT_EQ(rp_sim_pin_state(pulse_pin).level, 1);
}

// ---- One measured line ----

struct echo_case {
  const char* name;
  float motor_angle;
  uint8_t decimation;
  uint16_t points;
  uint16_t delay;
  double depth;    // metres of the reflector the beam looks at
  int32_t factor;  // the decimation the ADC applies
  float counts;    // the least peak in a 16-bit frame (volts x 2048)
};

class measured_line_test : public board_capture, public testing::WithParamInterface<echo_case> {};

// trigg, pulse, wait, read, pulse, as the scan makes every measured line.
TEST_P(measured_line_test, reflector_shows_at_its_round_trip_sample) {
  const echo_case& c = GetParam();
  s.data[decimation] = c.decimation;
  set_points(c.points);
  set_delay(c.delay);
  rp_sim_set_motor_angle(c.motor_angle);
  init_RP();
  init_pulse();
  init_acquisition(s);
  init_ramp(s);

  std::vector<float> line(c.points);
  trigg(s, c.points);
  pulse();
  ASSERT_TRUE(on_trigger_acquisition(line.data(), c.points));
  pulse();
  end_ramp();
  close_RP();

  const double expected = 2.0 * c.depth / 1480.0 * 125e6 / c.factor - c.delay;
  const auto peak = std::max_element(line.begin(), line.end(),
                                     [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  const long at = peak - line.begin();
  EXPECT_NEAR(static_cast<double>(at), expected, 3.0);
  // Visible in a 16-bit frame (volts * 2048), not clipped.
  EXPECT_GT(std::fabs(*peak) * 2048.0f, c.counts);
  EXPECT_LT(std::fabs(*peak), 0.99f);
  for (float v : line) ASSERT_LE(std::fabs(v), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(
    board, measured_line_test,
    testing::Values(echo_case{"shallow_in_default_window", 10.0f, 1, 1024, 0, 0.004, 1, 100.0f},
                    echo_case{"deep_at_decimation_8", 42.0f, 8, 2048, 0, 0.080, 8, 100.0f},
                    echo_case{"deep_with_delay", 42.0f, 8, 2048, 500, 0.080, 8, 100.0f},
                    echo_case{"mid_depth", 22.5f, 8, 1024, 0, 0.035, 8, 100.0f},
                    // A stored 16 samples at 125 MHz / 64: 80 mm is sample 211, not 1689. The mean
                    // of 64 samples (0.5 us) leaves little of a 3.5 MHz pulse, but well above the
                    // noise that it also averages.
                    echo_case{"deep_at_stored_decimation_16", 42.0f, 16, 512, 0, 0.080, 64, 10.0f},
                    echo_case{"deep_at_stored_decimation_248_with_delay", 42.0f, 248, 256, 100, 0.080, 64, 10.0f}),
    [](const testing::TestParamInfo<echo_case>& info) { return info.param.name; });

TEST_F(board_capture, beam_away_from_every_reflector_sees_only_the_noise_floor) {
  rp_sim_set_motor_angle(80.0f);
  init_RP();
  init_acquisition(s);
  init_ramp(s);
  std::vector<float> line(1024);
  trigg(s, 1024);
  pulse();
  ASSERT_TRUE(on_trigger_acquisition(line.data(), 1024));
  for (float v : line) ASSERT_LT(std::fabs(v), 0.005f);
}

// The TGC that the ramp puts on output 1 is the gain the echo gets: a higher level, a louder echo.
TEST_F(board_capture, echo_grows_with_the_tgc_level) {
  auto peak_at_level = [&](uint8_t level) {
    rp_sim_reset();
    rp_sim_set_motor_angle(10.0f);
    s.data[tgc_start] = level;
    s.data[tgc_end] = level;
    init_RP();
    init_acquisition(s);
    init_ramp(s);
    std::vector<float> line(1024);
    trigg(s, 1024);
    pulse();
    EXPECT_TRUE(on_trigger_acquisition(line.data(), 1024));
    float peak = 0.0f;
    for (float v : line) peak = std::max(peak, std::fabs(v));
    return peak;
  };
  const float low = peak_at_level(20);
  const float high = peak_at_level(60);
  // 40 / 255 V more control gives 48 * 40 / 255 = 7.5 dB, a factor of about 2.38.
  EXPECT_NEAR(high / low, std::pow(10.0f, 48.0f * 40.0f / 255.0f / 20.0f), 0.1);
}

struct echo_level_case {
  const char* name;
  uint8_t tgc_start;
  uint8_t tgc_end;
};

class echo_level_test : public board_capture, public testing::WithParamInterface<echo_level_case> {};

// The line holds the phantom's echo as loud as the model makes it under the TGC that output 1
// plays from the trigger on, with the input at gain setting 0: a wrong gain setting or waveform
// type, or a ramp played at the wrong pace, changes it.
TEST_P(echo_level_test, line_holds_the_phantom_at_the_level_the_ramp_gives) {
  const echo_level_case& c = GetParam();
  s.data[tgc_start] = c.tgc_start;
  s.data[tgc_end] = c.tgc_end;
  rp_sim_set_motor_angle(10.0f);
  init_RP();
  init_acquisition(s);
  init_ramp(s);
  const std::vector<float> ramp = rp_sim_generator_state(0).samples;
  ASSERT_EQ(ramp.size(), 16384u);

  std::vector<float> line(1024);
  trigg(s, 1024);
  pulse();
  ASSERT_TRUE(on_trigger_acquisition(line.data(), 1024));
  pulse();

  const float angle = rp_sim_motor_state().angle;
  double expected = 0.0;
  double measured = 0.0;
  for (int k = 0; k < 1024; ++k) {
    const double t = k / 125e6;  // delay 0: sample k is k / 125 MHz after the trigger
    const auto index = static_cast<size_t>(t * 2466.6665 * 16384);
    expected = std::max(expected, std::fabs(static_cast<double>(rp_sim_echo_volts(angle, t, ramp[index]))));
    measured = std::max(measured, std::fabs(static_cast<double>(line[k])));
  }
  ASSERT_GT(expected, 0.1);
  EXPECT_NEAR(measured, expected, 0.03 * expected + 0.003);
}

INSTANTIATE_TEST_SUITE_P(board, echo_level_test,
                         testing::Values(echo_level_case{"default_flat_tgc", 50, 50},
                                         echo_level_case{"rising_ramp", 0, 100}),
                         [](const testing::TestParamInfo<echo_level_case>& info) { return info.param.name; });

}  // namespace
