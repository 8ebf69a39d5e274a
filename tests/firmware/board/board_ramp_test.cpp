// TGC ramp: the curve computed from the settings, sample by sample, and how output 1 is armed.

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
  const char* warning;  // what init_ramp prints; null: nothing
  // Samples that the ramp's own rounding leaves a hair above 1 V (the generator plays them at 1 V).
  uint32_t rounded_past_1_v = 0;
};

// The rounding of the ramp's formula, well above its 1.3e-6 and well below a level step (1 / 255).
constexpr float ramp_rounding = 1e-5f;

constexpr char clamped_warning[] = "Warning, the TGC ramp goes past the generator's 1 V at ";

const ramp_case ramp_cases[] = {
    {"defaults_flat", 50, 50, 0, 1, 1024, {{0, 16383, 0.19607843f}}, nullptr},
    {"rising",
     0,
     255,
     0,
     1,
     1024,
     {{0, 0, 0.0f}, {1, 1, 0.003021148f}, {331, 331, 1.0f}, {332, 16383, 0.0f}},
     nullptr},
    {"rising_delayed",
     0,
     255,
     500,
     1,
     1024,
     {{0, 161, 0.0f}, {162, 162, 0.0030211452f}, {492, 492, 1.0f}, {493, 16383, 0.0f}},
     nullptr},
    // A falling line goes on upwards before the window (1.4864048 at sample 0): the generator
    // holds it at 1 V. The rest of the buffer is the start level.
    {"falling_delayed",
     255,
     0,
     500,
     1,
     1024,
     {{0, 160, 1.0f}, {162, 162, 0.9969789f}, {492, 492, 0.0f}, {493, 16383, 1.0f}},
     "Warning, the TGC ramp goes past the generator's 1 V at 161 of 16384 samples: they are held at 1 V\n"},
    // Delay 7000 would ask for 7.84 V at sample 0.
    {"falling_long_delay", 255, 0, 7000, 1, 1024, {{0, 2262, 1.0f}, {2594, 2594, 0.0f}}, clamped_warning},
    {"twelve_points",
     0,
     255,
     0,
     1,
     12,
     {{0, 0, 0.0f}, {1, 1, 0.33333334f}, {2, 2, 0.6666667f}, {3, 3, 1.0f}, {4, 16383, 0.0f}},
     nullptr},
    // Rising ramps that end at 255 meet 1 V up to the formula's rounding: the end sample is left
    // as it is, and nothing is said.
    {"rising_to_255_rounds_past_1_v_by_a_hair",
     1,
     255,
     500,
     1,
     12,
     {{162, 162, 0.25294253f}, {165, 165, 1.0000013f}, {166, 16383, 1.0f / 255.0f}},
     nullptr,
     1},
    {"rising_to_255_72_points_delayed", 0, 255, 500, 1, 72, {{184, 184, 1.0000001f}, {185, 16383, 0.0f}}, nullptr, 1},
    // A window of 1.55 m is compressed into the buffer, by design: it ends at the end level, not
    // cut off, and nothing is said.
    {"compressed_window", 10, 200, 0, 8, 16384, {{0, 0, 10.0f / 255.0f}, {16383, 16383, 0.78426826f}}, nullptr},
    // No points: start and end index are both 0, so there is no slope; the start level is held.
    {"empty_window_holds_start_level", 30, 200, 0, 1, 0, {{0, 16383, 30.0f / 255.0f}}, nullptr},
    // The ADC samples at 125 MHz / 64 for a stored 16: 64 points last 32.8 us, 1324 generator
    // samples (331 if the stored value were taken).
    {"decimation_16_samples_at_64", 0, 255, 0, 16, 64, {{0, 0, 0.0f}, {1324, 1324, 1.0f}, {1325, 16383, 0.0f}}, nullptr},
    {"decimation_248_samples_at_64", 0, 255, 0, 248, 64, {{1324, 1324, 1.0f}, {1325, 16383, 0.0f}}, nullptr},
    // 1024 points at 64 make a window of 0.78 m, longer than the period: compressed, silently.
    {"decimation_16_default_points", 50, 50, 0, 16, 1024, {{0, 16383, 0.19607843f}}, nullptr},
};

class ramp_test : public testing::TestWithParam<ramp_case> {
 protected:
  void SetUp() override {
    rp_sim_reset();
    rp_Init();
    Settings_init(&s);
  }
  Settings s{};
};

TEST_P(ramp_test, samples_follow_the_window) {
  const ramp_case& c = GetParam();
  s.data[tgc_start] = c.tgc_start;
  s.data[tgc_end] = c.tgc_end;
  s.data[delay_msb] = static_cast<uint8_t>(c.delay >> 8);
  s.data[delay_lsb] = static_cast<uint8_t>(c.delay & 0xff);
  s.data[decimation] = c.decimation;
  s.data[number_of_point_msb] = static_cast<uint8_t>(c.points >> 8);
  s.data[number_of_point_lsb] = static_cast<uint8_t>(c.points & 0xff);

  testing::internal::CaptureStdout();
  init_ramp(s);
  const std::string console = testing::internal::GetCapturedStdout();

  const std::vector<float> samples = rp_sim_generator_state(0).samples;
  ASSERT_EQ(samples.size(), 16384u);
  for (const span_value& span : c.expected)
    for (uint32_t i = span.first; i <= span.last; ++i) ASSERT_FLOAT_EQ(samples[i], span.value) << "sample " << i;
  for (float v : samples) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_GE(v, 0.0f);
    ASSERT_LE(v, 1.0f + ramp_rounding) << "within what the generator plays";
  }
  EXPECT_EQ(rp_sim_generator_state(0).clipped, c.rounded_past_1_v);
  if (c.warning == nullptr) {
    EXPECT_EQ(console, "");
  } else {
    EXPECT_EQ(console.rfind(c.warning, 0), 0u) << console;
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
  }
}

INSTANTIATE_TEST_SUITE_P(board, ramp_test, testing::ValuesIn(ramp_cases),
                         [](const testing::TestParamInfo<ramp_case>& info) { return info.param.name; });

std::vector<std::string> call_names() {
  std::vector<std::string> names;
  for (const std::string& line : rp_sim_calls()) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

// The order of the generator calls is the one the board needs: the waveform and its samples
// before the mode, the output switched on last.
TEST(board_ramp_generator, output_one_plays_one_burst_per_capture_trigger) {
  rp_sim_reset();
  rp_Init();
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
  std::vector<std::string> names = call_names();
  ASSERT_FALSE(names.empty());
  names.erase(names.begin());  // rp_Init
  EXPECT_EQ(names, expected);
  const std::vector<std::string> calls = rp_sim_calls();
  EXPECT_EQ(calls[1], "rp_GenWaveform 0 7");
  EXPECT_EQ(calls[2].rfind("rp_GenArbWaveform 0 16384 0.196078435 ", 0), 0u);
  EXPECT_EQ(calls[6], "rp_GenFreq 0 2466.6665");
  EXPECT_EQ(rp_sim_board_state().refused, 0);

  end_ramp();
  EXPECT_FALSE(rp_sim_generator_state(0).enabled);
  ramp();
  EXPECT_TRUE(rp_sim_generator_state(0).enabled);
}

}  // namespace
