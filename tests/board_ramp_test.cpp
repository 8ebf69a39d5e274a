// TGC ramp: the curve computed from the settings, sample by sample, and how output 1 is armed.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rp_sim_control.h"
#include "settings.h"
#include "talvineRP2.h"

namespace {

// A run of samples, first to last inclusive, that must share one value. Samples outside the listed
// runs are only checked for being finite, so a case pins the ends of the slope and the held rest
// without repeating the formula.
struct span_value {
  uint32_t first;
  uint32_t last;  // inclusive
  float value;
};

struct ramp_case {
  const char* name;
  uint8_t tgc_start;
  uint8_t tgc_end;
  uint16_t delay;
  uint8_t decimation;
  uint16_t points;
  std::vector<span_value> expected;
};

// The indices in numbers: one sample spans 0.6 m / 16384, about 36.6 um. In "rising", 1024 points
// x 1480 / 125 MHz make 12.12 mm or 331.07 samples, cut to 331, so the slope is 1/331 a sample. A
// delay of 500 adds 5.92 mm and moves the window to 161..492; twelve points reach index 3.
const ramp_case ramp_cases[] = {
    {"defaults_flat", 50, 50, 0, 1, 1024, {{0, 16383, 0.19607843f}}},
    {"rising",
     0,
     255,
     0,
     1,
     1024,
     {{0, 0, 0.0f}, {1, 1, 0.003021148f}, {331, 331, 1.0f}, {332, 16383, 0.0f}}},
    {"rising_delayed",
     0,
     255,
     500,
     1,
     1024,
     {{0, 161, 0.0f}, {162, 162, 0.0030211452f}, {492, 492, 1.0f}, {493, 16383, 0.0f}}},
    // A falling line goes on upwards before the window, past 1.0, and the rest is the start level.
    {"falling_delayed", 255, 0, 500, 1, 1024, {{0, 0, 1.4864048f}, {492, 492, 0.0f}, {493, 16383, 1.0f}}},
    {"twelve_points",
     0,
     255,
     0,
     1,
     12,
     {{0, 0, 0.0f}, {1, 1, 0.33333334f}, {2, 2, 0.6666667f}, {3, 3, 1.0f}, {4, 16383, 0.0f}}},
    // A window of 1.55 m is compressed into the buffer: it ends at the end level, not cut off.
    {"compressed_window", 10, 200, 0, 8, 16384, {{0, 0, 10.0f / 255.0f}, {16383, 16383, 0.78426826f}}},
    // No points: start and end index are both 0, so there is no slope; the start level is held.
    {"empty_window_holds_start_level", 30, 200, 0, 1, 0, {{0, 16383, 30.0f / 255.0f}}},
};

class ramp_test : public testing::TestWithParam<ramp_case> {
 protected:
  void SetUp() override {
    rp_sim_reset();
    Settings_init(&s);
  }
  Settings s{};
};

TEST_P(ramp_test, samples_follow_the_window) {
  const ramp_case& c = GetParam();
  s.data[tgc_start] = c.tgc_start;
  s.data[tgc_end] = c.tgc_end;
  // Delay and points are each stored as two bytes: 500 becomes 1 and 244.
  s.data[delay_msb] = static_cast<uint8_t>(c.delay >> 8);
  s.data[delay_lsb] = static_cast<uint8_t>(c.delay & 0xff);
  s.data[decimation] = c.decimation;
  s.data[number_of_point_msb] = static_cast<uint8_t>(c.points >> 8);
  s.data[number_of_point_lsb] = static_cast<uint8_t>(c.points & 0xff);

  init_ramp(s);

  const std::vector<float> samples = rp_sim_generator_state(0).samples;
  ASSERT_EQ(samples.size(), 16384u);
  for (const span_value& span : c.expected)
    for (uint32_t i = span.first; i <= span.last; ++i) ASSERT_FLOAT_EQ(samples[i], span.value) << "sample " << i;
  // A slope divided by an index span of zero would show here as infinity or NaN, also in samples
  // that no span lists.
  for (float v : samples) ASSERT_TRUE(std::isfinite(v));
}

INSTANTIATE_TEST_SUITE_P(board, ramp_test, testing::ValuesIn(ramp_cases),
                         [](const testing::TestParamInfo<ramp_case>& info) { return info.param.name; });

// Keeps the text before the first space. A call traced without arguments has no space: find gives
// npos and the whole line stays.
std::vector<std::string> call_names() {
  std::vector<std::string> names;
  for (const std::string& line : rp_sim_calls()) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

TEST(board_ramp_generator, output_one_plays_one_burst_per_capture_trigger) {
  rp_sim_reset();
  Settings s{};
  Settings_init(&s);
  init_ramp(s);

  const rp_sim_generator g = rp_sim_generator_state(0);
  EXPECT_EQ(g.waveform, 7);
  EXPECT_EQ(g.mode, 1);
  EXPECT_EQ(g.burst_count, 1);
  EXPECT_EQ(g.amplitude, 1.0f);
  EXPECT_EQ(g.frequency, 2466.6665f);
  EXPECT_EQ(g.trigger_source, 2);
  EXPECT_TRUE(g.enabled);
  EXPECT_FALSE(rp_sim_generator_state(1).enabled);

  const std::vector<std::string> expected = {"rp_GenWaveform", "rp_GenArbWaveform",   "rp_GenMode",
                                             "rp_GenBurstCount", "rp_GenAmp",          "rp_GenFreq",
                                             "rp_GenTriggerSource", "rp_GenOutEnable"};
  // The whole list is compared, so an extra or reordered call fails too. The output is enabled
  // last, once waveform and trigger source are set.
  EXPECT_EQ(call_names(), expected);
  const std::vector<std::string> calls = rp_sim_calls();
  EXPECT_EQ(calls[0], "rp_GenWaveform 0 7");
  // rfind from position 0 tests for a prefix; the other samples follow on the same line.
  // 0.196078435 is 50/255 in nine digits.
  EXPECT_EQ(calls[1].rfind("rp_GenArbWaveform 0 16384 0.196078435 ", 0), 0u);
  EXPECT_EQ(calls[5], "rp_GenFreq 0 2466.6665");

  end_ramp();
  EXPECT_FALSE(rp_sim_generator_state(0).enabled);
  ramp();
  EXPECT_TRUE(rp_sim_generator_state(0).enabled);
}

}  // namespace
