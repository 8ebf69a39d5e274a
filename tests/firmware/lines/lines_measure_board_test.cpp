// The measured source on the simulated board: one armed capture per line, the pulse pin back where
// it was, every captured volt in the line, and the decimation set as each board library takes it.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_library_kind.h"
#include "communication.h"
#include "rp_sim_control.h"
#include "talvineRP2.h"

namespace {

constexpr int N = 1024;

class lines_measure_board : public testing::Test {
 protected:
  void SetUp() override {
    rp_sim_reset();
    Settings_init(&settings);
    testing::internal::CaptureStdout();
    init_RP();
    init_acquisition(settings);
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override { close_RP(); }

  // Position of the first call at or after `from` whose trace line starts with `name`.
  static size_t find_call(const std::vector<std::string>& calls, const std::string& name, size_t from) {
    for (size_t k = from; k < calls.size(); ++k)
      if (calls[k].compare(0, name.size(), name) == 0) return k;
    return calls.size();
  }

  Settings settings{};
  std::vector<float> capture = std::vector<float>(N);
};

int32_t expected_16(float v) { return static_cast<int16_t>(static_cast<int32_t>(v * 2048.0f)); }
int32_t expected_8(float v) {
  const int32_t x = static_cast<int32_t>(v * 2048.0f);
  return x < -128 ? -128 : (x > 127 ? 127 : x);
}

TEST_F(lines_measure_board, one_capture_per_line_and_the_pin_restored) {
  const int32_t level_before = rp_sim_pin_state(pulse_pin).level;
  std::vector<int16_t> line(N + 1, 0x5a5a);
  rp_sim_record_calls(true);
  EXPECT_TRUE(measure_line(&settings, capture.data(), N, line.data(), 16));
  EXPECT_EQ(rp_sim_acquisition_state().triggers, 1);
  EXPECT_EQ(rp_sim_pin_state(pulse_pin).level, level_before);

  // Armed before the pulse, read after the trigger, the pin toggled back after the read.
  const std::vector<std::string> calls = rp_sim_calls();
  const size_t armed = find_call(calls, "rp_AcqStart", 0);
  const size_t pulsed = find_call(calls, "rp_DpinSetState 23", armed);
  const size_t read = find_call(calls, "rp_AcqGetLatestDataV 0 1024", pulsed);
  const size_t restored = find_call(calls, "rp_DpinSetState 23", read);
  EXPECT_LT(restored, calls.size()) << "calls in the wrong order or missing";

  EXPECT_EQ(line[0], 0x5a5a);
  bool echo_seen = false;
  for (int j = 0; j < N; ++j) {
    ASSERT_EQ(line[j + 1], expected_16(capture[j])) << j;
    echo_seen |= line[j + 1] != 0;
  }
  EXPECT_TRUE(echo_seen);
}

TEST_F(lines_measure_board, eight_bit_line_stays_in_the_byte_range) {
  std::vector<int8_t> line(N + 1, 0x5a);
  EXPECT_TRUE(measure_line(&settings, capture.data(), N, line.data(), 8));
  EXPECT_EQ(line[0], 0x5a);
  for (int j = 0; j < N; ++j) ASSERT_EQ(line[j + 1], expected_8(capture[j])) << j;
}

TEST_F(lines_measure_board, missing_trigger_still_makes_the_line_and_restores_the_pin) {
  rp_sim_set_no_trigger(true);
  const int32_t level_before = rp_sim_pin_state(pulse_pin).level;
  std::vector<int16_t> line(N + 1, 0x5a5a);
  EXPECT_FALSE(measure_line(&settings, capture.data(), N, line.data(), 16));
  EXPECT_EQ(rp_sim_pin_state(pulse_pin).level, level_before);
  for (int j = 0; j < N; ++j) ASSERT_EQ(line[j + 1], expected_16(capture[j])) << j;
}

// 2048 points sent during a run of 1024 (the defaults): the line still starts at the trigger, so
// the 4 mm reflector stays at its sample 676; the delay, which the record also gives, takes
// effect at once.
TEST_F(lines_measure_board, the_window_keeps_the_runs_points_and_takes_the_new_delay) {
  auto reflector_at = [&](int32_t trigger_delay) {
    std::vector<int16_t> line(N + 1);
    EXPECT_TRUE(measure_line(&settings, capture.data(), N, line.data(), 16));
    EXPECT_EQ(rp_sim_acquisition_state().trigger_delay, trigger_delay);
    int at = 0;
    for (int j = 1; j < N; ++j)
      if (std::abs(line[j + 1]) > std::abs(line[at + 1])) at = j;
    return at;
  };
  rp_sim_set_motor_angle(10.0f);
  EXPECT_NEAR(reflector_at(-7168), 676, 3);
  settings.data[number_of_point_msb] = 8;
  EXPECT_NEAR(reflector_at(-7168), 676, 3) << "the window slid";
  settings.data[delay_lsb] = 100;
  EXPECT_NEAR(reflector_at(-7068), 576, 3);
}

// Every line arms and pulses afresh: a run of lines gives as many captures.
TEST_F(lines_measure_board, each_line_is_its_own_capture) {
  std::vector<int16_t> line(N + 1);
  for (int k = 1; k <= 5; ++k) {
    EXPECT_TRUE(measure_line(&settings, capture.data(), N, line.data(), 16));
    EXPECT_EQ(rp_sim_acquisition_state().triggers, k);
  }
}

// ---- On the older and the current board library ----

struct library_line_case {
  const char* name;
  rp_sim_library_kind kind;
  uint8_t decimation;  // stored
  uint16_t points;
  uint16_t delay;
  float angle;                 // of the motor, at a reflector
  double depth;                // of that reflector, metres
  int32_t factor;              // the ADC's decimation
  const char* decimation_call;  // as the board's trace shows it
};
void PrintTo(const library_line_case& c, std::ostream* os) { *os << c.name; }

class lines_measure_library : public testing::TestWithParam<library_line_case> {};

constexpr char current_library_line[] =
    "Board library of a current release: decimation set as its factor with rp_AcqSetDecimationFactor\n";

// Each library gets the decimation the way it takes it, and the reflector comes out at its round
// trip's sample: the older index handed to the current library would sample 8 or 32 times too
// fast (or be refused at decimation 1).
TEST_P(lines_measure_library, the_decimation_reaches_the_board_as_its_library_takes_it) {
  const library_line_case& c = GetParam();
  rp_sim_reset();
  with_board_library(c.kind, [&] {
    Settings settings{};
    Settings_init(&settings);
    settings.data[decimation] = c.decimation;
    settings.data[number_of_point_msb] = static_cast<uint8_t>(c.points >> 8);
    settings.data[number_of_point_lsb] = static_cast<uint8_t>(c.points & 0xff);
    settings.data[delay_msb] = static_cast<uint8_t>(c.delay >> 8);
    settings.data[delay_lsb] = static_cast<uint8_t>(c.delay & 0xff);
    rp_sim_set_motor_angle(c.angle);
    testing::internal::CaptureStdout();
    init_RP();
    init_acquisition(settings);
    init_ramp(settings);
    // Said once in a process, at its first scan: this one's.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.kind == rp_sim_library_current ? current_library_line : "");

    std::vector<std::string> set_up;
    for (const std::string& call : rp_sim_calls())
      if (call.rfind("rp_Acq", 0) == 0 || call[0] == '#') set_up.push_back(call);
    std::vector<std::string> expected = {c.decimation_call};
    if (c.factor != 1) expected.push_back("rp_AcqSetAveraging 1");
    expected.push_back("rp_AcqSetGain 0 0");
    EXPECT_EQ(set_up, expected);
    EXPECT_EQ(rp_sim_acquisition_state().decimation, c.factor);

    std::vector<float> capture(c.points);
    std::vector<int16_t> line(c.points + 1u);
    ASSERT_TRUE(measure_line(&settings, capture.data(), c.points, line.data(), 16));
    const auto peak = std::max_element(line.begin() + 1, line.end(), [](int16_t a, int16_t b) {
      return std::abs(a) < std::abs(b);
    });
    const double expected_at = 2.0 * c.depth / 1480.0 * 125e6 / c.factor - c.delay;
    EXPECT_NEAR(static_cast<double>(peak - line.begin() - 1), expected_at, 3.0);
    EXPECT_GT(std::abs(*peak), 10) << "above the noise floor of a few counts";
    end_ramp();
    close_RP();
    EXPECT_EQ(rp_sim_board_state().refused, 0);
    EXPECT_EQ(rp_sim_acquisition_state().early_reads, 0);
  });
}

constexpr auto older = rp_sim_library_older;
constexpr auto current = rp_sim_library_current;

INSTANTIATE_TEST_SUITE_P(
    measure_line, lines_measure_library,
    testing::Values(
        library_line_case{"older_1", older, 1, 1024, 0, 10.0f, 0.004, 1, "rp_AcqSetDecimation 0"},
        library_line_case{"older_1_deep", older, 1, 2048, 9000, 30.0f, 0.060, 1, "rp_AcqSetDecimation 0"},
        library_line_case{"older_8", older, 8, 2048, 0, 42.0f, 0.080, 8, "rp_AcqSetDecimation 1"},
        library_line_case{"older_stored_16_deep", older, 16, 512, 100, 42.0f, 0.080, 64, "rp_AcqSetDecimation 2"},
        library_line_case{"current_1", current, 1, 1024, 0, 10.0f, 0.004, 1, "rp_AcqSetDecimationFactor 1"},
        library_line_case{"current_1_deep", current, 1, 2048, 9000, 30.0f, 0.060, 1, "rp_AcqSetDecimationFactor 1"},
        library_line_case{"current_8", current, 8, 2048, 0, 42.0f, 0.080, 8, "rp_AcqSetDecimationFactor 8"},
        library_line_case{"current_stored_248_deep", current, 248, 256, 100, 42.0f, 0.080, 64,
                          "rp_AcqSetDecimationFactor 64"}),
    [](const testing::TestParamInfo<library_line_case>& info) { return std::string(info.param.name); });

}  // namespace
