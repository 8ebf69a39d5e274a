// The measured source against a stand-in for the board's pulse and capture functions: it can
// deliver any volts (the simulated ADC clips at +-1 V) and records the order of the calls.

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "communication.h"
#include "talvineRP2.h"

namespace {

struct fake_board {
  std::vector<std::string> calls;
  std::vector<float> volts;        // what the next capture delivers
  bool trigger_comes = true;
  uint8_t delay_seen = 0;          // delay_lsb of the record trigg was handed
  uint32_t points_armed = 0;       // the window length trigg was handed
  uint32_t size_asked = 0;
};

fake_board board;

}  // namespace

void trigg(const Settings& settings, uint32_t points) {
  board.calls.push_back("trigg");
  board.delay_seen = settings.data[delay_lsb].load();
  board.points_armed = points;
}

void pulse() { board.calls.push_back("pulse"); }

bool on_trigger_acquisition(float* buffer, uint32_t size) {
  board.calls.push_back("acquire");
  board.size_asked = size;
  for (uint32_t k = 0; k < size && k < board.volts.size(); ++k) buffer[k] = board.volts[k];
  return board.trigger_comes;
}

namespace {

constexpr int16_t untouched = 0x5a5a;

struct volts_case {
  const char* name;
  float volts;
  int32_t as_16;
  int32_t as_8;
};
void PrintTo(const volts_case& c, std::ostream* os) { *os << c.name; }


class lines_measured_sample : public testing::TestWithParam<volts_case> {
 protected:
  void SetUp() override { board = fake_board{}; }
  Settings settings{};
};

// Volts x 2048 toward zero; 16-bit keeps the low 16 bits, 8-bit clamps.
TEST_P(lines_measured_sample, scales_truncates_and_encodes) {
  const volts_case& c = GetParam();
  board.volts = {c.volts};
  float capture[1] = {};
  std::vector<int16_t> words(2, untouched);
  EXPECT_TRUE(measure_line(&settings, capture, 1, words.data(), 16));
  EXPECT_EQ(words[0], untouched);
  EXPECT_EQ(words[1], c.as_16);
  std::vector<int8_t> bytes(2, static_cast<int8_t>(untouched));
  EXPECT_TRUE(measure_line(&settings, capture, 1, bytes.data(), 8));
  EXPECT_EQ(bytes[0], static_cast<int8_t>(untouched));
  EXPECT_EQ(bytes[1], c.as_8);
}

INSTANTIATE_TEST_SUITE_P(
    measure_line, lines_measured_sample,
    testing::Values(volts_case{"three_hundredths", 0.03f, 61, 61}, volts_case{"a_tenth", 0.1f, 204, 127},
                    volts_case{"minus_a_tenth", -0.1f, -204, -128}, volts_case{"one_volt", 1.0f, 2048, 127},
                    volts_case{"minus_half", -0.5f, -1024, -128},
                    volts_case{"toward_zero_negative", -0.03f, -61, -61},
                    volts_case{"top_of_8_bits", 127.0f / 2048, 127, 127},
                    volts_case{"bottom_of_8_bits", -128.0f / 2048, -128, -128},
                    // 32768 has no 16-bit form and wraps.
                    volts_case{"sixteen_volts", 16.0f, -32768, 127},
                    volts_case{"minus_sixteen_volts", -16.0f, -32768, -128},
                    volts_case{"seventeen_volts", 17.0f, 34816 - 65536, 127},
                    // Beyond the 32-bit range the count saturates, as the board's conversion does;
                    // its low 16 bits are then all ones (or all zeros below).
                    volts_case{"far_beyond_32_bits", 1e30f, -1, 127},
                    volts_case{"far_below_32_bits", -1e30f, 0, -128},
                    volts_case{"infinity", std::numeric_limits<float>::infinity(), -1, 127},
                    volts_case{"not_a_number", std::numeric_limits<float>::quiet_NaN(), 0, 0}),
    [](const testing::TestParamInfo<volts_case>& info) { return std::string(info.param.name); });

class lines_measure_steps : public testing::Test {
 protected:
  void SetUp() override { board = fake_board{}; }
  Settings settings{};
};

// Armed with the record, pulsed, captured, converted, and the pin brought back by a second pulse.
TEST_F(lines_measure_steps, arm_pulse_capture_pulse_with_every_point) {
  constexpr int N = 1000;
  for (int k = 0; k < N; ++k) board.volts.push_back(static_cast<float>(k) / 2048.0f);
  std::vector<float> capture(N);
  std::vector<int16_t> line(N + 1, untouched);
  EXPECT_TRUE(measure_line(&settings, capture.data(), N, line.data(), 16));
  EXPECT_EQ(board.calls, (std::vector<std::string>{"trigg", "pulse", "acquire", "pulse"}));
  EXPECT_EQ(board.size_asked, static_cast<uint32_t>(N));
  EXPECT_EQ(line[0], untouched);
  for (int j = 0; j < N; ++j) ASSERT_EQ(line[j + 1], j) << j;
}

// The record is read afresh for every line: a change of the delay between two lines reaches the
// next trigg. The window's length stays the run's: the capture reads N samples whatever the
// record's number of points says, and a window armed for another number would slide.
TEST_F(lines_measure_steps, each_line_arms_with_the_current_delay_and_the_runs_points) {
  float capture[4] = {};
  int16_t line[5] = {};
  settings.data[delay_lsb] = 3;
  measure_line(&settings, capture, 4, line, 16);
  EXPECT_EQ(board.delay_seen, 3);
  EXPECT_EQ(board.points_armed, 4u);
  settings.data[delay_lsb] = 9;
  settings.data[number_of_point_msb] = 8;  // 2048 points sent during the run
  measure_line(&settings, capture, 4, line, 16);
  EXPECT_EQ(board.delay_seen, 9);
  EXPECT_EQ(board.points_armed, 4u);
  EXPECT_EQ(board.size_asked, 4u);
}

// Without a trigger the line is still made from what the board gave and the pin still restored.
TEST_F(lines_measure_steps, missing_trigger_is_reported_and_the_line_still_made) {
  board.trigger_comes = false;
  board.volts = {0.25f, -0.25f};
  float capture[2] = {};
  int16_t line[3] = {untouched, 0, 0};
  EXPECT_FALSE(measure_line(&settings, capture, 2, line, 16));
  EXPECT_EQ(board.calls, (std::vector<std::string>{"trigg", "pulse", "acquire", "pulse"}));
  EXPECT_EQ(line[0], untouched);
  EXPECT_EQ(line[1], 512);
  EXPECT_EQ(line[2], -512);
}

TEST_F(lines_measure_steps, zero_points_still_pulse_twice_and_write_nothing) {
  int8_t line[1] = {static_cast<int8_t>(untouched)};
  EXPECT_TRUE(measure_line(&settings, nullptr, 0, line, 8));
  EXPECT_EQ(board.calls, (std::vector<std::string>{"trigg", "pulse", "acquire", "pulse"}));
  EXPECT_EQ(board.size_asked, 0u);
  EXPECT_EQ(line[0], static_cast<int8_t>(untouched));
}

}  // namespace
