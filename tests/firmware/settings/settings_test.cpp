// The settings record: defaults, edit rules, frames, the wide-value setters and the report.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "default_report.h"
#include "settings.h"

namespace {

using frame = std::array<uint8_t, settings_frame_bytes>;
using record_bytes = std::array<uint8_t, settings_bytes>;

// Packs each pair as an ID byte and then a value byte, from offset 0. The rest of the frame stays
// zero and so reads as pairs with ID 0, which an edit skips. Both numbers are cut to their low
// eight bits, so pass 0 to 255, and the list must fit in half of settings_frame_bytes because the
// loop has no bound of its own.
frame make_frame(std::initializer_list<std::pair<int, int>> pairs) {
  frame f{};
  size_t k = 0;
  for (const auto& [id, value] : pairs) {
    f[2 * k] = static_cast<uint8_t>(id);
    f[2 * k + 1] = static_cast<uint8_t>(value);
    ++k;
  }
  return f;
}

// Loads the bytes one at a time into a plain array, so two states of a record can be compared with
// ==. It is no snapshot against a concurrent writer; the tests here edit from one thread.
record_bytes bytes_of(const Settings& s) {
  record_bytes b{};
  for (int i = 0; i < settings_bytes; ++i) b[i] = s.data[i].load();
  return b;
}

// The record as the program entry makes it: zero-filled, then the defaults.
struct defaults {
  Settings s{};
  defaults() { Settings_init(&s); }
};

// Applies a frame and returns what it printed.
std::string apply_frame(Settings* s, const frame& f) {
  // GoogleTest allows one stdout capture at a time, so this helper and report() must not be called
  // while a test holds its own capture.
  testing::internal::CaptureStdout();
  Settings_edit_from_TCP_buffer(s, f.data());
  return testing::internal::GetCapturedStdout();
}

std::string report(const Settings& s) {
  testing::internal::CaptureStdout();
  Settings_print(s);
  return testing::internal::GetCapturedStdout();
}

// An edit of the number of lines prints this even when the value is accepted unchanged, as the
// rows for 10 and 200 lines show.
const std::string sector_warning =
    "Warning we have to look at the minimum angle step to change sector or number of line\n";

// The ID appears in decimal, as the unsigned byte the frame carried: 200 prints as 200.
std::string not_editable(int id) {
  return "Warning trying to edit not editable (undefined ID=" + std::to_string(id) + ") settings\n";
}

TEST(SettingsRecord, DefaultsAreTheTableAndLeaveBytes0And14Zero) {
  defaults d;
  // The index is the setting's ID. Bytes 5 and 6 hold the points, high byte first: 4 * 256 + 0 =
  // 1024. Byte 9 is the angle, 60.
  const record_bytes expected = {0, 1, 16, 1, 64, 4, 0, 0, 0, 60, 50, 50, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes_of(d.s), expected);
  EXPECT_EQ(Settings_get_number_of_point(d.s), 1024u);
  EXPECT_EQ(Settings_get_delay(d.s), 0u);
  EXPECT_EQ(Settings_get_value(d.s, angle), 60u);
}

// One pair applied through a frame to the defaults: the byte it stores and what it prints.
struct edit_case {
  const char* name;
  int id;
  int value;
  // For an ID above 17 this is a filler that the test does not read.
  uint8_t stored;
  std::string printed;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name in its
// messages instead of a dump of the struct.
void PrintTo(const edit_case& c, std::ostream* os) { *os << c.name; }

class EditRule : public testing::TestWithParam<edit_case> {};

// Starts from the default bytes and changes just the one the case names, so comparing whole
// records also proves that the edit touched no other byte.
TEST_P(EditRule, StoresAndPrints) {
  const edit_case& c = GetParam();
  defaults d;
  record_bytes expected = bytes_of(d.s);
  if (c.id < settings_bytes) expected[c.id] = c.stored;  // IDs above 17 address no byte
  EXPECT_EQ(apply_frame(&d.s, make_frame({{c.id, c.value}})), c.printed);
  EXPECT_EQ(bytes_of(d.s), expected);
}

// The rows sit on both sides of each rounding step. Bits up to 8 store 8 and larger values 16;
// decimation below 8 stores 1, otherwise the multiple of 8 at or below it, so 15 gives 8 and 255
// gives 248. The lambda turns the row name into the test name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Frames, EditRule,
    testing::Values(
        edit_case{"tcp_udp_0", 1, 0, 0, ""}, edit_case{"tcp_udp_7", 1, 7, 1, ""},
        edit_case{"bits_0", 2, 0, 8, ""}, edit_case{"bits_8", 2, 8, 8, ""}, edit_case{"bits_9", 2, 9, 16, ""},
        edit_case{"bits_255", 2, 255, 16, ""},
        edit_case{"decimation_0", 3, 0, 1, ""}, edit_case{"decimation_7", 3, 7, 1, ""},
        edit_case{"decimation_8", 3, 8, 8, ""}, edit_case{"decimation_15", 3, 15, 8, ""},
        edit_case{"decimation_64", 3, 64, 64, ""}, edit_case{"decimation_255", 3, 255, 248, ""},
        edit_case{"lines_5", 4, 5, 10, sector_warning}, edit_case{"lines_10", 4, 10, 10, sector_warning},
        edit_case{"lines_200", 4, 200, 200, sector_warning},
        edit_case{"points_msb_0", 5, 0, 0, ""}, edit_case{"points_msb_255", 5, 255, 255, ""},
        edit_case{"points_lsb_5", 6, 5, 5, ""}, edit_case{"delay_msb_1", 7, 1, 1, ""},
        edit_case{"delay_lsb_200", 8, 200, 200, ""},
        edit_case{"angle_0", 9, 0, 10, ""}, edit_case{"angle_10", 9, 10, 10, ""},
        edit_case{"angle_11", 9, 11, 11, ""}, edit_case{"angle_255", 9, 255, 255, ""},
        edit_case{"tgc_start_255", 10, 255, 255, ""}, edit_case{"tgc_end_0", 11, 0, 0, ""},
        edit_case{"emulator_2", 12, 2, 1, ""},
        edit_case{"start_1", 13, 1, 1, ""}, edit_case{"start_2", 13, 2, 1, ""},
        edit_case{"start_255", 13, 255, 1, ""}, edit_case{"start_0", 13, 0, 0, ""},
        edit_case{"end_9", 17, 9, 1, ""},
        // Not editable: the stored byte is the default, unchanged.
        edit_case{"settings_size", 14, 1, 0, not_editable(14)},
        edit_case{"client_id", 15, 1, 0, not_editable(15)}, edit_case{"ready", 16, 1, 0, not_editable(16)},
        edit_case{"id_18", 18, 1, 0, not_editable(18)}, edit_case{"id_200", 200, 1, 0, not_editable(200)},
        edit_case{"id_255", 255, 255, 0, not_editable(255)},
        // A value byte of 200 is 200, never -56.
        edit_case{"tgc_start_200", 10, 200, 200, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ID 0 is a no-op whatever its value, which is what lets short frames be padded with zeros.
TEST(SettingsFrame, NaPairAndZeroFrameChangeNothingSilently) {
  defaults d;
  const record_bytes before = bytes_of(d.s);
  EXPECT_EQ(apply_frame(&d.s, frame{}), "");
  EXPECT_EQ(apply_frame(&d.s, make_frame({{0, 77}})), "");
  EXPECT_EQ(bytes_of(d.s), before);
}

// The captured text shows the order: a warning for 20 lines, the refusal of ID 15, nothing for the
// angle, a warning for 30 lines. A refused pair does not stop the ones after it.
TEST(SettingsFrame, PairsApplyInOrderAndTheLaterOfTwoDecides) {
  defaults d;
  EXPECT_EQ(apply_frame(&d.s, make_frame({{4, 20}, {15, 3}, {9, 90}, {4, 30}})),
            sector_warning + not_editable(15) + sector_warning);
  EXPECT_EQ(Settings_get_value(d.s, number_of_line), 30u);
  EXPECT_EQ(Settings_get_value(d.s, angle), 90u);
  EXPECT_EQ(Settings_get_value(d.s, client_id), 0u);
}

// Offset 26 is 2 * 13, the last of fourteen pairs. The thirteen before it are zero, so this also
// shows that a zero pair does not end the reading of a frame.
TEST(SettingsFrame, FourteenthPairIsApplied) {
  defaults d;
  frame f{};
  f[26] = angle;
  f[27] = 45;
  apply_frame(&d.s, f);
  EXPECT_EQ(Settings_get_value(d.s, angle), 45u);
}

// Frames set the high and low bytes separately, so the 12 and 16384 limits of the wide setters do
// not apply here: 5 points stay 5, and 255 * 256 + 255 gives 65535.
TEST(SettingsFrame, TwoBytesGiveTheWholeRangeOfPointsAndDelay) {
  struct row {
    const char* name;
    frame f;
    uint32_t points;
    uint32_t delay;
  };
  const row rows[] = {
      {"below the setter's minimum", make_frame({{5, 0}, {6, 5}, {7, 0}, {8, 3}}), 5, 3},
      {"largest", make_frame({{5, 255}, {6, 255}, {7, 255}, {8, 255}}), 65535, 65535},
      {"high byte only", make_frame({{5, 1}, {6, 0}, {7, 2}, {8, 0}}), 256, 512},
  };
  for (const row& r : rows) {
    defaults d;
    apply_frame(&d.s, r.f);
    EXPECT_EQ(Settings_get_number_of_point(d.s), r.points) << r.name;
    EXPECT_EQ(Settings_get_delay(d.s), r.delay) << r.name;
  }
}

// Callers other than frames may pass any 32-bit value.
TEST(SettingsEdit, WideValuesAreClampedIntoTheirRange) {
  struct row {
    const char* name;
    Settings_ID id;
    int32_t value;
    uint8_t stored;
  };
  // Values are clamped before they are narrowed to a byte: 300 stores 255, where a bare cast would
  // store 44. A flag is 1 for any nonzero value, so -1 gives 1.
  const row rows[] = {
      {"points byte negative", number_of_point_msb, -5, 0},
      {"points byte 300", number_of_point_lsb, 300, 255},
      {"delay byte 256", delay_msb, 256, 255},
      {"tgc negative", tgc_start, -1, 0},
      {"tgc 1000", tgc_end, 1000, 255},
      {"angle 1000", angle, 1000, 255},
      {"angle negative", angle, -3, 10},
      {"flag negative", start, -1, 1},
      {"bits negative", number_of_bit, -20, 8},
      {"decimation negative", decimation, -8, 1},
      // 256 rounded down to a multiple of 8 has a low byte of 0: a zero decimation would divide by 0.
      {"decimation 256", decimation, 256, 248},
      {"decimation 1000", decimation, 1000, 248},
      {"lines 300", number_of_line, 300, 255},
      {"lines negative", number_of_line, -1, 10},
  };
  for (const row& r : rows) {
    defaults d;
    // The output is captured only to keep the line-count warnings out of the test log; this test
    // checks the stored byte alone.
    testing::internal::CaptureStdout();
    Settings_edit(&d.s, r.id, r.value);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.s.data[r.id].load(), r.stored) << r.name;
  }
}

// Random frames keep every byte within the ranges that the rest of the firmware relies on.
TEST(SettingsFrame, InvariantsHoldAfterAnyFrames) {
  // One record lives through the whole loop, so each frame edits what the earlier ones left, not
  // fresh defaults.
  defaults d;
  std::mt19937 random(12345);
  // The ID range deliberately includes 0, which is skipped, 14 to 16, which are refused, and 18 to
  // 20, which lie beyond the record.
  std::uniform_int_distribution<int> id(0, 20), value(0, 255);
  testing::internal::CaptureStdout();
  for (int n = 0; n < 2000; ++n) {
    frame f{};
    for (int k = 0; k < int{settings_size}; ++k) {
      f[2 * k] = static_cast<uint8_t>(id(random));
      f[2 * k + 1] = static_cast<uint8_t>(value(random));
    }
    // Called directly rather than through apply_frame, whose own capture would clash with the one
    // held around this loop.
    Settings_edit_from_TCP_buffer(&d.s, f.data());
    const record_bytes b = bytes_of(d.s);
    ASSERT_TRUE(b[number_of_bit] == 8 || b[number_of_bit] == 16);
    ASSERT_TRUE(b[decimation] == 1 || (b[decimation] % 8 == 0 && b[decimation] >= 8 && b[decimation] <= 248));
    ASSERT_GE(b[number_of_line], 10);
    ASSERT_GE(b[angle], 10);
    for (Settings_ID flag : {tcp_udp, emulator, start, end}) ASSERT_LE(b[flag], 1);
    // These three IDs are not editable, so they must keep their default of 0 however often a frame
    // names them.
    ASSERT_EQ(b[client_id], 0);
    ASSERT_EQ(b[ready], 0);
    ASSERT_EQ(b[settings_size], 0);
  }
  testing::internal::GetCapturedStdout();
}

struct wide_case {
  const char* name;
  int32_t value;
  // The value read back after clamping, joined from its two bytes.
  uint32_t stored;
  std::string printed;
};

// Each limit is tested at the last value accepted silently and the first one clamped with a
// warning: 12 and 11, 16384 and 16385.
TEST(SettingsEdit, NumberOfPointLimits) {
  const std::string low = "Warning, number of point to small, minimum is 12 actually\n";
  const std::string high = "Warning, maximum number of point is 2^16-1 = 16384\n";
  const wide_case rows[] = {
      {"negative", -1, 12, low}, {"11", 11, 12, low},       {"12", 12, 12, ""},
      {"300", 300, 300, ""},     {"16384", 16384, 16384, ""}, {"16385", 16385, 16384, high},
      {"huge", 1 << 30, 16384, high},
  };
  for (const wide_case& r : rows) {
    defaults d;
    testing::internal::CaptureStdout();
    Settings_edit_number_of_point(&d.s, r.value);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << r.name;
    EXPECT_EQ(Settings_get_number_of_point(d.s), r.stored) << r.name;
    // Checks the split as well as the joined value: 300 is stored as 1 and 44, 16384 as 64 and 0.
    EXPECT_EQ(d.s.data[number_of_point_msb].load(), r.stored >> 8) << r.name;
    EXPECT_EQ(d.s.data[number_of_point_lsb].load(), r.stored & 0xFF) << r.name;
  }
}

TEST(SettingsEdit, DelayLimits) {
  const std::string negative = "Warning, delay is negative\n";
  const std::string high = "Warning, maximum number of point is 2^12 = 16384\n";
  const wide_case rows[] = {
      {"-1", -1, 0, negative}, {"0", 0, 0, ""},        {"300", 300, 300, ""},
      {"16384", 16384, 16384, ""}, {"16385", 16385, 16384, high},
  };
  for (const wide_case& r : rows) {
    defaults d;
    // The default delay is already 0, so without this the rows that expect 0 would pass even if
    // the setter stored nothing. 777 is 3 * 256 + 9, which makes both bytes nonzero beforehand.
    Settings_edit_delay(&d.s, 777);  // a delay that every row overwrites
    testing::internal::CaptureStdout();
    Settings_edit_delay(&d.s, r.value);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << r.name;
    EXPECT_EQ(Settings_get_delay(d.s), r.stored) << r.name;
  }
}

TEST(SettingsReport, DefaultsCharacterForCharacter) {
  defaults d;
  EXPECT_EQ(report(d.s), default_report);
}

// Figures marked "single" differ from what double-precision arithmetic would print.
struct report_case {
  const char* name;
  frame edits;
  // Fragments that must each occur somewhere in the report; their order is not checked. The line
  // break at the end of most of them keeps a longer number from matching.
  std::vector<std::string> lines;
};

void PrintTo(const report_case& c, std::ostream* os) { *os << c.name; }

class Report : public testing::TestWithParam<report_case> {};

TEST_P(Report, ShowsTheFigures) {
  const report_case& c = GetParam();
  defaults d;
  // The returned text is dropped, so a warning from the edits cannot mix with the report searched
  // below.
  apply_frame(&d.s, c.edits);
  const std::string text = report(d.s);
  for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
}

// The figures start from 125 MHz. Decimation 8 gives 15.625 MHz, so 256 points last 256 * 8 / 125
// = 16.384 us, and half of that time at 1480 m/s is 12.124 mm. A gain byte of 50 is 50 / 255 =
// 0.196078 V, and 48 dB per volt from -4.5 dB gives 4.911765 dB, with HI mode 12 dB higher.
INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    testing::Values(
        report_case{"decimation_8_delay_256",  // single: 16.384001 us and 12.124161 mm
                    make_frame({{3, 8}, {7, 1}, {8, 0}}),
                    {"Decimation: 8 => true sampling rate: 15.625000\n",
                     "Delay: 256 point => 16.384001 us, or 12.124161 mm (c=1480m.s^{-1}\n)Angle"}},
        // The ADC decimates by 64 for every stored value from 16 to 248: the rate and the delay's
        // time and depth are those of its samples (not 7.812500, 32.768002 us, 24.248322 mm).
        report_case{"decimation_16_delay_256", make_frame({{3, 16}, {7, 1}, {8, 0}}),
                    {"Decimation: 16 => true sampling rate: 1.953125\n",
                     "Delay: 256 point => 131.072006 us, or 96.993286 mm (c=1480m.s^{-1}\n)Angle"}},
        report_case{"decimation_248", make_frame({{3, 248}}), {"Decimation: 248 => true sampling rate: 1.953125\n"}},
        report_case{"tgc_full_and_zero", make_frame({{10, 255}, {11, 0}}),
                    {"beggining of measurement: 1.000000 V, => 43.500000 dB (LO mode), => 55.500000 dB (HI mode)\n",
                     "end of measurement: 0.000000 V, => -4.500000 dB (LO mode), => 7.500000 dB (HI mode)\n"}},
        report_case{"tgc_50_single", make_frame({{11, 50}}),  // single: 16.911766 (double: 16.911765)
                    {"end of measurement: 0.196078 V, => 4.911765 dB (LO mode), => 16.911766 dB (HI mode)\n"}},
        report_case{"flags", make_frame({{1, 0}, {12, 1}, {13, 1}, {2, 8}}),
                    {"Data send via UDP\n", "Data encoded in 8 bits\n", "RedPitaya send emulated data\n",
                     "RedPitaya is running\n"}},
        report_case{"points_and_lines", make_frame({{4, 128}, {5, 2}, {6, 1}, {9, 90}}),
                    {"Number of line per image: 128\n", "Number of point per line: 513\n",
                     ")Angle of the sector of the image: 90\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsReport, ChangesNothing) {
  defaults d;
  // With decimation 16 the report calculates with 64, so a report that wrote its working value
  // back would change the record and be caught.
  apply_frame(&d.s, make_frame({{3, 16}, {13, 1}}));
  const record_bytes before = bytes_of(d.s);
  report(d.s);
  EXPECT_EQ(bytes_of(d.s), before);
}

}  // namespace
