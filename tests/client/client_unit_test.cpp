// probe_client's pure parts: what it believes the firmware stores and where the lines lie, how it
// reads the sweep order, and the recording and image it writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <png.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "sinks/bmode/bmode.h"
#include "sinks/bmode/picture_scale.h"
#include "link/setting_names.h"
#include "link/client_settings.h"
#include "cli/command_line.h"
#include "common/option_checks.h"
#include "receive/client_sweep.h"
#include "receive/stream_receiver.h"
#include "sinks/recording/npy.h"
#include "sinks/recording/recording_files.h"
#include "settings.h"
#include "stepper.h"

namespace {

// ---- settings ----

// The client refuses values before sending them, by what the firmware would store: its copy of
// the edit rules must agree with the firmware's own for every byte a frame can carry.
TEST(ClientSettings, StoredValueAgreesWithTheFirmwareForEveryByte) {
  testing::internal::CaptureStdout();  // the firmware's warnings
  // The IDs run on to 20, while the greeting carries only 14 pairs, IDs 0 to 13, so edits with an
  // ID that no setting has are tried as well. For those stored_value must come back empty.
  for (int id = 0; id <= 20; ++id) {
    for (int v = 0; v <= 255; ++v) {
      // Each ID and value starts from a fresh start-up record, so an edit can't hide behind the
      // result of the one before it.
      Settings record{};
      Settings_init(&record);
      Settings before{};
      // The snapshot is taken byte by byte through load(), since the record's bytes are not plain
      // integers that could be copied as one block.
      for (int k = 0; k < settings_bytes; ++k) before.data[k] = record.data[k].load();
      Settings_edit(&record, static_cast<Settings_ID>(id), v);
      // An empty result means that the firmware would ignore the edit. A value means the byte the
      // record holds afterwards, which need not be the byte sent.
      const auto stored = stored_value(static_cast<Settings_ID>(id), static_cast<uint8_t>(v));
      if (stored) {
        EXPECT_EQ(record.data[id].load(), *stored) << "ID " << id << " value " << v;
      } else {
        // The whole record is compared, not just byte id, so an ignored edit that spilled into
        // another setting would show.
        for (int k = 0; k < settings_bytes; ++k)
          EXPECT_EQ(record.data[k].load(), before.data[k].load()) << "ID " << id << " changed byte " << k;
      }
    }
  }
  // Ends the capture begun above and throws the text away. GoogleTest allows one stdout capture at
  // a time, so each CaptureStdout needs its GetCapturedStdout before the next begins; the loop
  // uses EXPECT and not ASSERT, so this line is reached even after a mismatch.
  testing::internal::GetCapturedStdout();
}

// One option as typed, and what check_request should say of it. The request holds the option's
// name, the ID of its byte (the high byte when there are two), the value, and whether the value
// takes two bytes.
struct request_case {
  const char* name;
  setting_request request;
  const char* message_part;  // empty: accepted
};

TEST(ClientSettings, RequestsTheFirmwareWouldChangeAreRefusedWithWhatItWouldStore) {
  // The cases sit on both sides of each limit. Decimation goes down to a multiple of 8, so 12
  // would become 8, while 3, below the first multiple, becomes 1; lines and angle have a floor of
  // 10. Two-byte values may span 0 to 65535, the others 0 to 255.
  const request_case cases[] = {
      {"lines below 10", {"--lines", number_of_line, 5, false}, "would store 10"},
      {"lines 10", {"--lines", number_of_line, 10, false}, ""},
      {"lines beyond a byte", {"--lines", number_of_line, 300, false}, "one byte"},
      {"decimation not a multiple of 8", {"--decimation", decimation, 12, false}, "would store 8"},
      {"decimation 3", {"--decimation", decimation, 3, false}, "would store 1"},
      {"decimation 16", {"--decimation", decimation, 16, false}, ""},
      {"bits 12", {"--bits", number_of_bit, 12, false}, "would store 16"},
      {"bits 8", {"--bits", number_of_bit, 8, false}, ""},
      {"angle 5", {"--angle", angle, 5, false}, "would store 10"},
      {"angle 255", {"--angle", angle, 255, false}, ""},
      {"negative tgc", {"--tgc-start", tgc_start, -1, false}, "one byte"},
      {"points 0", {"--points", number_of_point_msb, 0, true}, ""},
      {"points 65535", {"--points", number_of_point_msb, 65535, true}, ""},
      {"points beyond two bytes", {"--points", number_of_point_msb, 70000, true}, "two bytes"},
      {"negative delay", {"--delay", delay_msb, -3, true}, "two bytes"},
  };
  for (const auto& c : cases) {
    const std::string message = check_request(c.request);
    // An accepted request must give an empty message, so this branch compares the whole text and
    // not a part: a search for an empty part would succeed in whatever message came back.
    if (*c.message_part == '\0') {
      EXPECT_EQ(message, "") << c.name;
    } else {
      EXPECT_NE(message.find(c.message_part), std::string::npos) << c.name << ": " << message;
      // A refusal must also name the option, so that someone who typed several can tell which one
      // was meant.
      EXPECT_NE(message.find(c.request.option), std::string::npos) << c.name << ": " << message;
    }
  }
}

// A two-byte setting becomes two pairs with neighbouring IDs. 1800 is 7 * 256 + 8, giving (5, 7)
// and (6, 8); 300 is 256 + 44, giving (7, 1) and (8, 44). One-byte settings give a single pair,
// and the pairs keep the order of the requests.
TEST(ClientSettings, FramesCarryPairsInOrderHighByteFirst) {
  const auto pairs = request_pairs({{"--points", number_of_point_msb, 1800, true},
                                    {"--delay", delay_msb, 300, true},
                                    {"--lines", number_of_line, 20, false}});
  const std::vector<std::pair<uint8_t, uint8_t>> expected = {{5, 7}, {6, 8}, {7, 1}, {8, 44}, {4, 20}};
  EXPECT_EQ(pairs, expected);
  const auto frame = build_frame(pairs);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)[0], 5);
  // Five pairs fill bytes 0 to 9, so byte 9 is the value of the last pair, the 20 lines. The bytes
  // after it must be zero, which leaves the unused pairs with ID 0.
  EXPECT_EQ((*frame)[9], 20);
  for (size_t k = 10; k < frame->size(); ++k) EXPECT_EQ((*frame)[k], 0) << "byte " << k;

  // Fifteen pairs are one more than a frame holds. build_frame must give nothing rather than cut
  // the list short, so callers have to test its result before they use it.
  EXPECT_FALSE(build_frame(std::vector<std::pair<uint8_t, uint8_t>>(15, {1, 1})));
}

// The greeting is the firmware's whole record as (ID, value) pairs. The client takes it only if
// the IDs count up from 0 and the values are ones the edit rules could have stored, so the wrong
// peer or a shifted stream isn't read as settings.
TEST(ClientSettings, GreetingIsReadOnlyWhenPairKCarriesIdK) {
  frame_bytes greeting{};
  probe_settings defaults = probe_settings_defaults();
  // Pair k lies at bytes 2k and 2k + 1, ID first. This builds a valid greeting, of which each case
  // below spoils a single byte.
  for (size_t k = 0; k < settings_size; ++k) {
    greeting[2 * k] = static_cast<uint8_t>(k);
    greeting[2 * k + 1] = defaults.data[k];
  }
  const auto parsed = parse_greeting(greeting);
  ASSERT_TRUE(parsed);
  // The default point count is spread over two bytes, 4 and 0, and 4 * 256 + 0 is 1024.
  EXPECT_EQ(probe_points(*parsed), 1024u);
  EXPECT_EQ(parsed->data[angle], 60);

  struct bad_byte {
    const char* name;
    size_t offset;
    uint8_t value;
  };
  // An even offset hits an ID and an odd one a value: offset 6 is the ID byte of pair 3, and 2 *
  // id + 1 is the value byte of that setting.
  const bad_byte cases[] = {
      {"pair 3 names ID 9", 6, 9},
      {"fewer than 10 lines", 2 * number_of_line + 1, 1},
      {"decimation 12", 2 * decimation + 1, 12},
      {"12 bits", 2 * number_of_bit + 1, 12},
      {"a flag of 2", 2 * start + 1, 2},
  };
  for (const auto& c : cases) {
    // Works on a copy, so that each case has exactly one fault and a refusal can be put down to
    // it.
    frame_bytes bad = greeting;
    bad[c.offset] = c.value;
    EXPECT_FALSE(parse_greeting(bad)) << c.name;
  }
  greeting[1] = 77;  // byte 0 carries nothing
  EXPECT_TRUE(parse_greeting(greeting));
}

TEST(ClientSettings, ApplyingAFrameFollowsTheEditRules) {
  probe_settings s = probe_settings_defaults();
  // Values that break a rule are stored changed and not refused: 255 becomes 248, which is 31 * 8,
  // 3 lines become 10, 9 bits become 16 and an emulator flag of 7 becomes 1. The pairs with IDs 17
  // and 15 go through as well, between and after the valid ones, and must not disturb them.
  apply_frame(&s, *build_frame({{3, 255}, {4, 3}, {2, 9}, {1, 0}, {12, 7}, {17, 1}, {15, 9}}));
  EXPECT_EQ(s.data[decimation], 248);
  EXPECT_EQ(s.data[number_of_line], 10);
  EXPECT_EQ(s.data[number_of_bit], 16);
  EXPECT_EQ(s.data[tcp_udp], 0);
  EXPECT_EQ(s.data[emulator], 1);
}

// The image puts line i where the motor put it: the client must snap the angle per line exactly
// as the firmware's motor driver does, for every sector and line count a frame can set.
TEST(ClientSettings, AnglePerLineIsTheMotorDriversSnappedAngle) {
  // This is the firmware's own driver code, run here without a motor. The mode has to be set
  // before step_number is asked, so that both sides count in steps of the same size.
  stepper motor{};
  set_mode(&motor, 0);
  // Both loops start at 10 because the firmware stores nothing smaller for the sector or the line
  // count. This also keeps the divisor lines - 1 well away from zero.
  for (int sector = 10; sector <= 255; ++sector) {
    for (int lines = 10; lines <= 255; ++lines) {
      probe_settings s = probe_settings_defaults();
      s.data[angle] = static_cast<uint8_t>(sector);
      s.data[number_of_line] = static_cast<uint8_t>(lines);
      // The sector spans the gaps between the lines, hence lines - 1. The variable goes into
      // step_number as the angle asked for and comes back as the angle that whole steps can reach.
      float reached = static_cast<float>(sector) / static_cast<float>(lines - 1);
      const int steps = step_number(&motor, &reached);
      const sweep_angles a = probe_angles(s);
      ASSERT_EQ(a.steps_per_line, steps) << sector << " deg, " << lines << " lines";
      // The floats are compared exactly, so the client has to do the same arithmetic in the same
      // precision as the driver. A change to double on one side alone could fail here for some
      // sectors.
      ASSERT_EQ(a.per_line_deg, reached) << sector << " deg, " << lines << " lines";
    }
  }
  // Worked through for the defaults: 60 degrees over 63 gaps asks for 0.952 degrees a line. Two
  // steps reach 0.703125, so one step is 0.3515625, and the 2.7 steps asked for are cut down to 2,
  // not rounded to 3. The sector really swept is 63 * 0.703125 = 44.296875 degrees.
  const sweep_angles defaults = probe_angles(probe_settings_defaults());
  EXPECT_FLOAT_EQ(defaults.asked_per_line_deg, 0.95238096f);
  EXPECT_EQ(defaults.steps_per_line, 2);
  EXPECT_FLOAT_EQ(defaults.sector_deg, 44.296875f);
}

// The settings that place a line's samples in time and depth, with the expected sample period and
// the depth of the first sample.
struct window_case {
  const char* name;
  int decimation_byte;
  bool emulated;
  int delay;
  double period_us;
  double first_depth_mm;
};

// The period is 8 ns times the decimation that really applies, and depth grows by 740 m for each
// second of sample time. The delay counts samples of that period: 256 samples of 0.064 us are
// 16.384 us, which puts the first one at 12.12416 mm.
TEST(ClientSettings, WindowFollowsTheDecimationTheSamplesReallyHave) {
  const window_case cases[] = {
      {"decimation 1", 1, false, 0, 0.008, 0.0},
      {"decimation 8, delay 256", 8, false, 256, 0.064, 12.12416},
      // The ADC knows 1, 8 and 64: every other setting samples at 125/64 MHz.
      {"decimation 16 measured", 16, false, 10, 0.512, 10 * 64 / 125e6 * 740e3},
      {"decimation 248 measured", 248, false, 0, 0.512, 0.0},
      // Emulated lines are a copy or a mean of eight, and start at sample 0 whatever the delay.
      {"decimation 16 emulated", 16, true, 500, 0.064, 0.0},
      {"decimation 1 emulated", 1, true, 500, 0.008, 0.0},
  };
  for (const auto& c : cases) {
    probe_settings s = probe_settings_defaults();
    s.data[decimation] = static_cast<uint8_t>(c.decimation_byte);
    s.data[emulator] = c.emulated ? 1 : 0;
    // The delay travels as two bytes, high byte first: 500 is stored as 1 and 244, since 256 + 244
    // is 500.
    s.data[delay_msb] = static_cast<uint8_t>(c.delay >> 8);
    s.data[delay_lsb] = static_cast<uint8_t>(c.delay & 0xFF);
    const line_window w = probe_window(s);
    EXPECT_NEAR(w.sample_period_us, c.period_us, 1e-9) << c.name;
    EXPECT_NEAR(w.first_depth_m * 1e3, c.first_depth_mm, 1e-6) << c.name;
    // The step in depth is tied to the period, so a period taken from the decimation asked for,
    // and not the one in force, would stretch or shrink the whole picture.
    EXPECT_NEAR(w.depth_step_m, c.period_us * 1e-6 * 740.0, 1e-12) << c.name;
  }
}

// A frame is the line number followed by the points, all of the same width. So 1024 points at 16
// bits make 1025 * 2 = 2050 bytes, and at 8 bits 1025. With no points the line number is left
// alone, one byte at 8 bits; the size never falls to zero.
TEST(ClientSettings, FrameSizeFollowsPointsAndWidth) {
  probe_settings s = probe_settings_defaults();
  EXPECT_EQ(frame_size(s), 2050u);
  s.data[number_of_bit] = 8;
  EXPECT_EQ(frame_size(s), 1025u);
  s.data[number_of_point_msb] = 0;
  s.data[number_of_point_lsb] = 0;
  EXPECT_EQ(frame_size(s), 1u);
}

// ---- setting options, --defaults and the command line ----

// --defaults resets what the firmware's own start-up writes: the client's copy must be that record.
TEST(ClientOptions, DefaultsAreTheFirmwaresStartUpRecord) {
  Settings record{};
  Settings_init(&record);
  const probe_settings defaults = probe_settings_defaults();
  // The comparison starts at byte 1 because byte 0 belongs to no setting.
  for (size_t k = 1; k < settings_size; ++k) EXPECT_EQ(defaults.data[k], record.data[k].load()) << "byte " << k;
}

// After frames that changed every setting, one --defaults frame with an option, start and end
// still fits 14 pairs, and the firmware's own edit rules leave the start-up record plus that option.
TEST(ClientOptions, DefaultsFrameResetsEverySettingAndTheOptionsGivenApplyOnTop) {
  // The firmware prints its warnings.
  auto apply = [](Settings* record, const frame_bytes& frame) {
    // Each call captures and releases stdout around a single frame, so the helper may be called
    // again but must not run inside another capture.
    testing::internal::CaptureStdout();
    Settings_edit_from_TCP_buffer(record, frame.data());
    testing::internal::GetCapturedStdout();
  };
  Settings record{};
  Settings_init(&record);
  setting_options changed;
  // The values follow the order of setting_definitions, so this table has to change with it. Each
  // differs from its default, and the two-byte ones do so in both bytes: 300 is (1, 44) against
  // (4, 0) for points, and 513 is (2, 1) against (0, 0) for the delay.
  const int64_t odd[setting_definitions.size()] = {0, 8, 64, 12, 300, 513, 40, 200, 9, 1};
  for (size_t k = 0; k < setting_definitions.size(); ++k) changed.values[k] = odd[k];
  apply(&record, *build_frame(request_pairs(requests_of(changed))));
  // Checks the ground for the second half: if the first frame left a byte at its default, the
  // reset below would prove nothing about that byte. The loop stops before start, which no option
  // sets.
  for (size_t k = 1; k < start; ++k) {
    Settings fresh{};
    Settings_init(&fresh);
    EXPECT_NE(record.data[k].load(), fresh.data[k].load()) << "the first frame leaves byte " << k;
  }

  setting_options reset;
  reset.defaults = true;
  reset.values[3] = 20;  // --lines
  auto pairs = request_pairs(requests_of(reset));
  EXPECT_EQ(pairs.size(), 12u);
  // Start and end bring the frame to 14 pairs, which fills it. One more setting in the table would
  // make build_frame give nothing here.
  pairs.emplace_back(static_cast<uint8_t>(start), 1);
  pairs.emplace_back(static_cast<uint8_t>(end), 1);
  const auto frame = build_frame(pairs);
  ASSERT_TRUE(frame) << pairs.size() << " pairs";
  apply(&record, *frame);

  Settings expected{};
  Settings_init(&expected);
  // The expected record is the firmware's own start-up one with three bytes changed, so a new
  // default in the firmware needs no edit here.
  expected.data[number_of_line] = 20;
  expected.data[start] = 1;
  expected.data[end] = 1;
  for (int k = 1; k < settings_bytes; ++k) EXPECT_EQ(record.data[k].load(), expected.data[k].load()) << "byte " << k;
  // The client's check must let its own defaults through, or --defaults would be refused before a
  // frame was sent.
  EXPECT_TRUE(refusals_of(requests_of(reset)).empty());
}

// The settings a scan starts with: what differs from the start-up defaults shows its default, and
// each row says whether this command changed it or an earlier one left it.
TEST(ClientOptions, SettingsInEffectMarkDefaultsChangesAndValuesLeftFromBefore) {
  // The state an earlier command left behind: two settings differ from the defaults, and only one
  // of them is named again by the options below.
  probe_settings before = probe_settings_defaults();
  before.data[tcp_udp] = 0;    // left by an earlier command
  before.data[tgc_end] = 160;  // set again, as it was
  setting_options o;
  o.values[2] = 8;    // --decimation 8
  o.values[3] = 64;   // --lines 64, the default already
  o.values[8] = 160;  // --tgc-end 160
  // The state after the command is derived with the client's own edit rules, as if the firmware
  // had taken the frame, so no connection is needed.
  probe_settings after = before;
  apply_frame(&after, *build_frame(request_pairs(requests_of(o))));
  const std::string text = settings_in_effect(before, after, o);
  auto row = [&](const std::string& name) {
    // The name must follow a line end and two blanks and be followed by a blank, so a name that
    // merely begins with the one asked for doesn't match. A last row without a line end is taken
    // to the end of the text.
    const size_t at = text.find("\n  " + name + " ");
    return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  // What one row of the table must hold and must not hold.
  struct row_case {
    const char* setting;
    std::vector<std::string> parts;  // in this order
    std::vector<std::string> absent;
  };
  // The remark depends on three things: the value before, the value after and whether an option
  // named it. Transport was left by an earlier command, so it is kept; decimation went from 1 to
  // 8, so it is changed; tgc_end was named but already 160, so it is set as it was. Lines was
  // named with the value it had, which is also the default, and gets no remark.
  const row_case cases[] = {
      {"transport", {"udp", "tcp", "kept from before"}, {"changed"}},
      {"decimation", {"8", "1", "changed, was 1"}, {}},
      {"lines", {"64"}, {"changed", "kept", "set"}},
      {"tgc_end", {"160", "50", "set, as it was"}, {"changed"}},
      {"source", {"measured"}, {"emulated", "changed", "kept"}},
  };
  for (const auto& c : cases) {
    const std::string line = row(c.setting);
    ASSERT_FALSE(line.empty()) << c.setting << " in\n" << text;
    // Each part is searched for after the end of the one before, which checks the order of the
    // columns: for decimation the value 8 has to come before the default 1.
    size_t from = 0;
    for (const auto& part : c.parts) {
      const size_t at = line.find(part, from);
      EXPECT_NE(at, std::string::npos) << c.setting << ": " << part << " in \"" << line << "\"";
      // After a miss the search goes on from the same place, so one missing part doesn't make the
      // later ones fail too.
      from = at == std::string::npos ? from : at + part.size();
    }
    for (const auto& part : c.absent) EXPECT_EQ(line.find(part), std::string::npos) << c.setting << ": " << line;
  }
}

TEST(CommandLine, NearestNameIsAFewEditsOrAUniquePrefixAway) {
  const std::vector<std::string> subcommands = {"settings", "scan", "view"};
  const std::vector<std::string> options = {"--decimation", "--delay", "--defaults", "--lines", "--tcp", "--udp"};
  // The list is held by reference. Both lists are declared above the cases and outlive them.
  struct near_case {
    const char* typed;
    const std::vector<std::string>& names;
    const char* nearest;  // empty: none is near enough
  };
  // A prefix counts only when a single name begins with it: "--del" fits --delay alone, while "--"
  // fits all six options and so suggests none. Swapped letters, a dropped letter and a wrong
  // capital are near enough, but "print" and "--foo" are too far from every name.
  const near_case cases[] = {
      {"scna", subcommands, "scan"},          {"setings", subcommands, "settings"}, {"veiw", subcommands, "view"},
      {"print", subcommands, ""},             {"--decimaton", options, "--decimation"},
      {"--deci", options, "--decimation"},    {"--del", options, "--delay"},       {"--Lines", options, "--lines"},
      {"--foo", options, ""},                 {"--", options, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_name(c.typed, c.names), c.nearest) << c.typed;
}

// CLI11 alone reads "010" as octal 8 and "0x10" as 16; a setting is a decimal number.
TEST(CommandLine, WholeNumbersAreReadInDecimal) {
  // A word as typed and the number it should give. The signs + and - are accepted; a base prefix,
  // trailing letters, a fraction and a number beyond 64 bits are not.
  struct number_case {
    const char* typed;
    std::optional<int64_t> value;  // nullopt: refused
  };
  const number_case cases[] = {{"010", 10}, {"+7", 7}, {"-3", -3}, {"0x10", std::nullopt}, {"8x", std::nullopt},
                               {"1.5", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    // A new parser for each case, so that no value or parse count is left from the one before.
    CLI::App app;
    std::optional<int64_t> value;
    app.add_option("--points", value)->transform(whole_number());
    try {
      // The false says that the text doesn't begin with the program's name; otherwise the parser
      // would take the first word for it.
      app.parse(std::string("--points ") + c.typed, false);
      // This covers both kinds of case: if a word that should be refused gets through, value is
      // set while the expected one is empty, and the comparison fails.
      EXPECT_EQ(value, c.value) << c.typed;
    } catch (const CLI::ValidationError& e) {
      EXPECT_FALSE(c.value) << c.typed << ": " << e.what();
      // The message must quote the word as typed, and not a converted or shortened form of it.
      EXPECT_NE(std::string(e.what()).find(std::string(c.typed) + " refused"), std::string::npos) << e.what();
    }
  }
}

// ---- sweep order and loss accounting ----

TEST(ClientSweep, SequenceRepeatsEachEndLine) {
  std::vector<int> got;
  for (uint64_t p = 0; p < 10; ++p) got.push_back(sequence_line(p, 4));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 3, 2, 1, 0, 0, 1}));
}

// A run of line numbers as they arrive, with the counts and the places that the tracker should
// derive from them. A place is the position in the endless sweep order, counted from 0.
struct loss_case {
  const char* name;
  int lines;                 // with L = 4 the places carry 0 1 2 3 3 2 1 0 | 0 1 2 3 ...
  std::vector<int> arrived;  // line numbers in order of arrival
  uint64_t lost;
  uint64_t out_of_order;
  uint64_t bad;
  std::vector<uint64_t> places;  // no_place for a bad frame
};

// A frame carries only its line number, so the tracker has to work out which place it fills from
// the places before it. A jump forward counts the skipped places as lost; a frame that then fills
// one of them takes that loss back and counts as out of order. So the swapped pair 0 2 1 3 ends
// with nothing lost and one out of order.
TEST(ClientSweep, LostAndLateFramesAreCountedFromTheLineNumbers) {
  const uint64_t x = no_place;
  const loss_case cases[] = {
      {"in order, two cycles", 4, {0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3, 3, 2, 1, 0}, 0, 0, 0,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"one lost going forward", 4, {0, 1, 3, 3}, 1, 0, 0, {0, 1, 3, 4}},
      {"second copy of the end line lost", 4, {0, 1, 2, 3, 2, 1}, 1, 0, 0, {0, 1, 2, 3, 5, 6}},
      {"both copies of the end line lost", 4, {0, 1, 2, 2, 1}, 2, 0, 0, {0, 1, 2, 5, 6}},
      {"both copies of line 0 lost at the turn", 4, {0, 1, 2, 3, 3, 2, 1, 1}, 2, 0, 0, {0, 1, 2, 3, 4, 5, 6, 9}},
      {"the run's first frames lost", 4, {2, 3, 3}, 2, 0, 0, {2, 3, 4}},
      {"two neighbours swapped", 4, {0, 2, 1, 3}, 0, 1, 0, {0, 2, 1, 3}},
      {"one frame three places late", 10, {0, 2, 3, 4, 1, 5}, 0, 1, 0, {0, 2, 3, 4, 1, 5}},
      {"a frame late across the turn", 4, {0, 1, 2, 3, 3, 1, 2}, 0, 1, 0, {0, 1, 2, 3, 4, 6, 5}},
      {"line number the sweep lacks", 4, {0, 1, 7, 2}, 0, 0, 1, {0, 1, x, 2}},
  };
  for (const auto& c : cases) {
    line_tracker t = tracker_create(c.lines);
    std::vector<uint64_t> places;
    for (int line : c.arrived) places.push_back(tracker_receive(&t, line));
    EXPECT_EQ(t.lost, c.lost) << c.name;
    EXPECT_EQ(t.out_of_order, c.out_of_order) << c.name;
    EXPECT_EQ(t.bad, c.bad) << c.name;
    EXPECT_EQ(places, c.places) << c.name;
    // Each frame that arrives is either received or bad, and late ones count as received.
    EXPECT_EQ(t.received + t.bad, c.arrived.size()) << c.name;
  }
}

// A long run with scattered drops: every dropped frame is counted once, and nothing else.
TEST(ClientSweep, ScatteredDropsOverManySweepsAreCountedExactly) {
  const int lines = 64;
  line_tracker t = tracker_create(lines);
  uint64_t dropped = 0;
  // 50 cycles of 128 places are 6400 places, or 100 sweeps, so an error that builds up slowly has
  // room to show.
  for (uint64_t p = 0; p < 50 * 2 * lines; ++p) {
    // The two periods drift against each other, so the drops fall on changing lines and also at
    // the turns. Place 0 is dropped too, since 0 % 101 is 0. Place 6399, the last, is not (it
    // leaves 35 and 36), which matters: a loss at the very end has no later frame to reveal it.
    if (p % 37 == 5 || p % 101 == 0) {
      ++dropped;
      continue;
    }
    // The tracker is told only the line number, never p, and must find the place again by itself.
    const uint64_t place = tracker_receive(&t, sequence_line(p, lines));
    // The two copies of an end line look alike: when the first is lost the second takes its place.
    const bool twin = place + 1 == p && sequence_line(p - 1, lines) == sequence_line(p, lines);
    ASSERT_TRUE(place == p || twin) << "place " << p << " taken as " << place;
  }
  // A twin moves a loss from the first copy to the second, but the total stays the same, so it can
  // be compared exactly.
  EXPECT_EQ(t.lost, dropped);
  EXPECT_EQ(t.out_of_order, 0u);
}

TEST(ClientSweep, LastCompleteSweepMarksLostLinesAbsent) {
  const int lines = 4, points = 2;
  sweep_store store = sweep_store_create(lines, points);
  auto add = [&](uint64_t place) {
    // The first sample is the place itself, so the checks below can tell from the stored samples
    // which frame filled a line.
    const float v[2] = {static_cast<float>(place), -1.0f};
    sweep_store_add(&store, place, v);
  };
  EXPECT_EQ(last_complete_sweep(store), nullptr);
  for (uint64_t p : {0, 1, 2}) add(p);
  EXPECT_EQ(last_complete_sweep(store), nullptr) << "sweep 0 is not over yet";
  // With 4 lines sweep 0 is places 0 to 3. Its last place completes it at once, with no need for a
  // frame of the next sweep.
  add(3);
  ASSERT_NE(last_complete_sweep(store), nullptr);
  EXPECT_EQ(last_complete_sweep(store)->sweep, 0u);

  // Sweep 1 (places 4..7 carry lines 3 2 1 0) loses place 5, line 2; sweep 2 has begun.
  for (uint64_t p : {4, 6, 7, 8}) add(p);
  const sweep_image* done = last_complete_sweep(store);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->sweep, 1u);
  EXPECT_EQ(done->present, (std::vector<uint8_t>{1, 1, 0, 1}));
  // The samples are stored line after line in the order of the line numbers, points values each,
  // also for a sweep that ran backwards.
  EXPECT_EQ(done->samples[3 * points], 4.0f) << "line 3 holds place 4";
  EXPECT_EQ(done->samples[0], 7.0f) << "line 0 holds place 7";
  add(5);  // it arrives late after all
  // A late frame still goes into its own sweep, although sweep 2 has begun, and clears the gap
  // there. The sweep is asked for again because adding a frame can change which one is the last
  // complete one.
  EXPECT_EQ(last_complete_sweep(store)->present, (std::vector<uint8_t>{1, 1, 1, 1}));
}

TEST(ClientSweep, FramesCutFromAStreamInAnyPiecesAreTheFramesSent) {
  // Seven frames of 5 bytes, each byte holding its position in the stream, so frame f must begin
  // with 5 * f.
  std::vector<uint8_t> stream;
  for (int k = 0; k < 7 * 5; ++k) stream.push_back(static_cast<uint8_t>(k));
  // The pieces cover a frame in several reads (1, 2, 4), exactly one frame (5), reads that end
  // inside a later frame (6, 11) and all seven frames at once (35).
  for (size_t piece : {1u, 2u, 4u, 5u, 6u, 11u, 35u}) {
    // The cutter holds the frame's size and the bytes left of a frame not yet whole. It has to
    // live across the reads of one stream, and a new stream needs a new one.
    frame_cutter cutter{5, {}};
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at < stream.size(); at += piece) {
      // The last piece may be shorter: in pieces of 11, the 35 bytes end with one of 2.
      const size_t n = std::min(piece, stream.size() - at);
      cutter_feed(&cutter, stream.data() + at, n, [&](const uint8_t* f) { frames.emplace_back(f, f + 5); });
    }
    ASSERT_EQ(frames.size(), 7u) << "pieces of " << piece;
    for (size_t f = 0; f < frames.size(); ++f)
      EXPECT_EQ(frames[f][0], f * 5) << "pieces of " << piece << ", frame " << f;
    // 35 bytes are whole frames, so no bytes may be left waiting.
    EXPECT_TRUE(cutter.partial.empty());
  }
}

TEST(ClientSweep, FrameElementsAreSignedSamplesAfterAnUnsignedLineNumber) {
  // Elements are little-endian: 0xFF 0xFF is -1, 0x00 0x80 is -32768 and 0x34 0x12 is 0x1234, or
  // 4660. The line number 200 comes first, in an element of the same width.
  const uint8_t wide[] = {200, 0, 0xFF, 0xFF, 0x00, 0x80, 0x34, 0x12};
  EXPECT_EQ(frame_line(wide, true), 200);
  float out[3];
  frame_samples(wide, 3, true, out);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], -32768.0f);
  EXPECT_EQ(out[2], 4660.0f);
  // At 8 bits the line number shares the width of the samples but not their sign: 254 must stay
  // 254, while the sample 0x80 right after it is -128.
  const uint8_t narrow[] = {254, 0x80, 0x7F};
  EXPECT_EQ(frame_line(narrow, false), 254);
  frame_samples(narrow, 2, false, out);
  EXPECT_EQ(out[0], -128.0f);
  EXPECT_EQ(out[1], 127.0f);
}

// ---- lines only from the firmware ----

// A socket bound to 127.0.0.N (any port): a sender or client whose address the receiver sees.
unique_fd socket_from(int type, const char* address) {
  unique_fd fd(socket(AF_INET, type, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  // A failed socket() ends here as well, since bind fails on its descriptor. The caller gets an
  // empty descriptor and must test it.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return unique_fd();
  return fd;
}

// The port was opened with number 0, so the real one has to be asked from the system. For TCP that
// is the listener's, as there is no stream before a connection is accepted.
sockaddr_in loopback_port(const stream_port& p) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(p.tcp ? p.listener.get() : p.stream.get(), reinterpret_cast<sockaddr*>(&a), &length);
  // The address is replaced by loopback so that the result is one a sender can send to, whatever
  // address the receiver is bound to.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Waits up to 5 seconds. A waiting connection on a listener and a connection closed by the peer
// count as readable too, and the test below uses both.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 5000) == 1;
}

// Datagrams from another address than the firmware's are counted as foreign and handed on to
// nobody; so is a TCP connection from another address, or one beyond the firmware's first, which
// the receiver closes; the firmware's own is taken after a stranger's.
TEST(ClientReceive, OnlyTheFirmwaresAddressIsTaken) {
  in_addr firmware{};
  inet_pton(AF_INET, "127.0.0.1", &firmware);
  std::string error;
  // Port 0, UDP, frames of 4 bytes: at 16 bits a line number and one sample.
  auto udp = stream_open(0, false, 4, firmware, &error);
  ASSERT_TRUE(udp) << error;
  const sockaddr_in to = loopback_port(*udp);
  const unique_fd ours = socket_from(SOCK_DGRAM, "127.0.0.1"), stranger = socket_from(SOCK_DGRAM, "127.0.0.2");
  ASSERT_TRUE(ours && stranger);
  const uint8_t frame[4] = {3, 0, 7, 0};
  // The stranger's three datagrams go out before the firmware's one, so the receiver has to get
  // past them to reach the frame it wants.
  for (int k = 0; k < 3; ++k) sendto(stranger.get(), frame, 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  sendto(ours.get(), frame, 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // 64 KiB is more than a UDP datagram can carry, so none is cut off.
  std::vector<uint8_t> chunk(1 << 16);
  int frames = 0, told = 0;
  std::string from;
  // One read may take one datagram or several, so the loop runs until all four are accounted for.
  // The limit of 50 turns keeps a lost count from looping for ever.
  for (int tries = 0; tries < 50 && frames + udp->foreign < 4; ++tries) {
    ASSERT_TRUE(readable(udp->stream.get()));
    stream_read(
        &*udp, &chunk, [&](const uint8_t*) { ++frames; }, [] {},
        [&](const sockaddr_in& a) {
          ++told;
          from = inet_ntoa(a.sin_addr);
        });
  }
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(udp->foreign, 3u);
  // The callback has to run once for each foreign datagram, in step with the counter.
  EXPECT_EQ(told, 3);
  EXPECT_EQ(from, "127.0.0.2");

  auto tcp = stream_open(0, true, 4, firmware, &error);
  ASSERT_TRUE(tcp) << error;
  const sockaddr_in listening = loopback_port(*tcp);
  const auto connect_from = [&](const char* address) {
    unique_fd c = socket_from(SOCK_STREAM, address);
    // The kernel completes the connection from the listener's queue before it is accepted, so one
    // thread can connect first and accept afterwards.
    EXPECT_EQ(connect(c.get(), reinterpret_cast<const sockaddr*>(&listening), sizeof listening), 0);
    EXPECT_TRUE(readable(tcp->listener.get()));
    stream_accept(&*tcp, [](const sockaddr_in&) {});
    // The client's end is handed back and kept by the caller. Closed here, it would end the
    // connection before the checks below look at it.
    return c;
  };
  const unique_fd first_stranger = connect_from("127.0.0.2");
  EXPECT_FALSE(tcp->stream) << "a stranger's connection is not the line stream";
  char byte = 0;
  // A recv of 0 bytes is the mark of a connection the other side closed in order. The wait comes
  // first, because with MSG_DONTWAIT an early call would return an error instead.
  EXPECT_TRUE(readable(first_stranger.get()) && recv(first_stranger.get(), &byte, 1, MSG_DONTWAIT) == 0)
      << "and it is closed";
  const unique_fd firmwares = connect_from("127.0.0.1");
  EXPECT_TRUE(tcp->stream) << "the firmware's is taken after it";
  const unique_fd second = connect_from("127.0.0.1");
  // The two are the stranger's connection and the second one from the firmware's address: the
  // right address alone is not enough once the stream is taken.
  EXPECT_EQ(tcp->foreign, 2u) << "a connection beyond the firmware's first is foreign too";
  EXPECT_EQ(stream_data_fd(*tcp), tcp->stream.get());
}

// ---- .npy ----

std::string file_bytes(const std::string& path) {
  // Reads the file unchanged, line ends included. A file that can't be opened gives an empty
  // string, which the size checks of the callers catch.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ClientNpy, HeaderIsVersionOneWithAPaddedDictionary) {
  // The 128 bytes are 8 of magic and version, 2 for the length and 118 of dictionary, padding and
  // line end.
  const std::string h = npy_header(npy_type::int16, 24, 301);
  ASSERT_EQ(h.size(), 128u);
  // The length 8 is given because the text ends in a zero byte, at which a plain C string would
  // stop.
  EXPECT_EQ(h.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  EXPECT_EQ(static_cast<uint8_t>(h[8]) | (static_cast<uint8_t>(h[9]) << 8), 118);
  // The dictionary takes 62 characters from byte 10, so the padding begins at byte 72, where the
  // check below starts to look.
  EXPECT_EQ(h.substr(10, 62), "{'descr': '<i2', 'fortran_order': False, 'shape': (24, 301), }");
  EXPECT_EQ(h.back(), '\n');
  EXPECT_EQ(h.find_first_not_of(' ', 72), h.size() - 1) << "padding is blanks up to the line end";
  EXPECT_NE(npy_header(npy_type::int8, 0, 5).find("'descr': '|i1'"), std::string::npos);
  EXPECT_NE(npy_header(npy_type::float64, 7, 0).find("'descr': '<f8', 'fortran_order': False, 'shape': (7,), }"),
            std::string::npos)
      << "a 1-D array of times";
  // The largest shape still fits the fixed header, so the final one always writes over it in place.
  EXPECT_EQ(npy_header(npy_type::int16, UINT64_MAX, 65536).size(), 128u);
}

// A directory of the test's own for .npy files, removed with it.
struct npy_dir {
  // The path must stay declared before the descriptor: members are initialised in the order of
  // declaration, and the descriptor is opened from the path. mkdtemp writes the name it made into
  // the pattern's own characters; if it fails the path is empty, and the test finds no descriptor.
  std::string path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "client_unit_test_npy_XXXXXX").string();
    return mkdtemp(pattern.data()) ? pattern : "";
  }();
  unique_fd fd = dir_open(path);
  ~npy_dir() { std::filesystem::remove_all(path); }
};

// A write that fails (here the file size limit, as a full disk would) is seen at the row that
// meets it: that row is cut off again, no later row is written, and the shape counts whole rows.
TEST(ClientNpy, AFailedWriteEndsTheFileWithItsLastWholeRow) {
  const npy_dir dir;
  ASSERT_TRUE(dir.fd);
  const uint8_t row[] = {1, 0, 2, 0, 3, 0};
  // The limit holds for the whole process, so the usual one is kept and put back below.
  rlimit usual{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &usual), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, an error the
  // writer can see and report.
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  npy_writer w;
  ASSERT_TRUE(npy_create(&w, dir.fd.get(), "full.npy", npy_type::int16, 3));
  // 128 bytes of header, two rows of 6 and 3 bytes more make 143: the third row starts to fit but
  // stops halfway. Only the soft limit is lowered, so that it can be raised again without
  // privileges.
  const rlimit small{128 + 2 * sizeof row + 3, usual.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The third row meets the limit and the fourth comes after the failure. It must not be written,
  // or the file would have a gap in its rows.
  for (int k = 0; k < 4; ++k) npy_append(&w, row);
  const bool closed = npy_close(&w);
  // Limit and signal are restored before the checks, so that neither a failing check nor a later
  // test runs under them.
  setrlimit(RLIMIT_FSIZE, &usual);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(w.failed);
  EXPECT_EQ(w.error, EFBIG);
  EXPECT_EQ(w.rows, 2u);
  const std::string bytes = file_bytes(dir.path + "/full.npy");
  // 140 bytes: the 3 bytes that did fit of the third row have been cut off again.
  ASSERT_EQ(bytes.size(), 128u + 2 * sizeof row);
  EXPECT_EQ(bytes.substr(0, 128), npy_header(npy_type::int16, 2, 3));
}

TEST(ClientNpy, RowsAppendedAfterTheHeaderAndCountedInTheShape) {
  const npy_dir dir;
  npy_writer w;
  // The header is written first with room for the final shape, and npy_close puts the row count
  // in. That is why the file is read only after the close.
  ASSERT_TRUE(npy_create(&w, dir.fd.get(), "rows.npy", npy_type::int16, 3));
  const uint8_t row_a[] = {1, 0, 0xFE, 0xFF, 3, 0};
  const uint8_t row_b[] = {2, 0, 4, 0, 5, 0};
  npy_append(&w, row_a);
  npy_append(&w, row_b);
  ASSERT_TRUE(npy_close(&w));
  const std::string bytes = file_bytes(dir.path + "/rows.npy");
  ASSERT_EQ(bytes.size(), 128u + 12u);
  EXPECT_EQ(bytes.substr(0, 128), npy_header(npy_type::int16, 2, 3));
  // The rows must stand in the file byte for byte as they were given; 0xFE 0xFF is -2 in the
  // little-endian form the header declares.
  EXPECT_EQ(bytes.substr(128), std::string(reinterpret_cast<const char*>(row_a), 6) +
                                   std::string(reinterpret_cast<const char*>(row_b), 6));
}

// ---- envelope and log compression ----

TEST(ClientImage, EnvelopeOfAToneBurstIsItsWindow) {
  const int n = 1024;
  // The burst is narrow in frequency, about 1 / (2 * pi * 40) = 0.004 cycles per sample wide
  // around 0.11, so its envelope is the Gaussian window itself. Its centre lies 10 sigma from the
  // start, so the ends of the line don't disturb it.
  const double f = 0.11, centre = 400, sigma = 40;  // cycles per sample, samples
  std::vector<float> burst(n);
  for (int k = 0; k < n; ++k) {
    const double w = std::exp(-0.5 * std::pow((k - centre) / sigma, 2));
    burst[k] = static_cast<float>(w * std::cos(2 * M_PI * f * k) * 100.0);
  }
  const std::vector<float> e = envelope(burst);
  ASSERT_EQ(e.size(), burst.size());
  for (int k = 0; k < n; ++k) {
    const double w = std::exp(-0.5 * std::pow((k - centre) / sigma, 2)) * 100.0;
    ASSERT_NEAR(e[k], w, 1.0) << "sample " << k;
  }
}

// A steady tone with a whole number of cycles in n samples, so that it joins up at the ends and
// its envelope is flat right to the edges.
struct tone_case {
  const char* name;
  int n;
  double cycles;
  double offset;
};

TEST(ClientImage, EnvelopeOfASteadyToneIsItsAmplitude) {
  // Even and odd lengths are both needed, since only an even transform has a bin at half the
  // sampling rate. The offset of 30 is over four times the amplitude and must leave no trace in
  // the result.
  const tone_case cases[] = {
      {"even length", 256, 20, 0.0},
      {"odd length", 255, 20, 0.0},
      {"with a DC offset of the front end", 256, 20, 30.0},
  };
  for (const auto& c : cases) {
    std::vector<float> tone(c.n);
    for (int k = 0; k < c.n; ++k)
      tone[k] = static_cast<float>(c.offset + 7.0 * std::sin(2 * M_PI * c.cycles * k / c.n + 0.3));
    const std::vector<float> e = envelope(tone);
    for (int k = 0; k < c.n; ++k) ASSERT_NEAR(e[k], 7.0, 0.05) << c.name << ", sample " << k;
  }
  // An empty line gives an empty envelope. A single sample is all offset, so nothing is left of it
  // and its envelope is 0.
  EXPECT_EQ(envelope({}).size(), 0u);
  EXPECT_EQ(envelope({5.0f}), std::vector<float>{0.0f});
}

struct compress_case {
  const char* name;
  float value;
  float reference;
  float range_db;
  int grey;
};

TEST(ClientImage, LogCompressionSpansTheDynamicRange) {
  // The level is (dB + range) / range * 255, rounded and held within 0 to 255. At -10 dB, a range
  // of 50 gives 40 / 50 * 255 = 204 and a range of 40 gives 191.25, so 191; half the reference is
  // -6.02 dB, which gives 229 of a range of 60. A reference of zero has no ratio and must give
  // black.
  const compress_case cases[] = {
      {"the reference is white", 1000, 1000, 50, 255},
      {"above the reference stays white", 5000, 1000, 50, 255},
      {"the bottom of the range is black", 1000 * std::pow(10.0f, -50 / 20.0f), 1000, 50, 0},
      {"below the range is black", 1, 1000, 50, 0},
      {"-10 dB of 50", 1000 * std::pow(10.0f, -10 / 20.0f), 1000, 50, 204},
      {"-10 dB of 40", 1000 * std::pow(10.0f, -10 / 20.0f), 1000, 40, 191},
      {"-6 dB of 60", 500, 1000, 60, 229},
      {"zero is black", 0, 1000, 50, 0},
      {"no echo at all is black", 0, 0, 50, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(log_compress(c.value, c.reference, c.range_db), c.grey) << c.name;
}

// A large frame's envelopes and log run on the pool: the picture is the one a single thread makes,
// pixel for pixel, with a lost line left black, and so when several threads ask for pictures at once.
TEST(ClientImage, ThePoolsPictureIsTheOneThreadsPicture) {
  const sector_geometry g{255, 4096, 0.3515625f, 0.0, 6.16e-6};
  // Guards the test's purpose: if the threshold rose above these 255 * 4096 samples, the pooled
  // pictures might be made by one thread and the comparison would prove nothing.
  ASSERT_GE(static_cast<size_t>(g.lines) * g.points, bmode_parallel_samples) << "a frame the pool takes";
  std::vector<int16_t> samples(static_cast<size_t>(g.lines) * g.points);
  // A fixed scramble of the index gives noise from -100 to 99 that is the same on each run.
  for (size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<int16_t>((k * 2654435761u >> 20) % 200 - 100);
  // One strong echo in each line, 7 samples deeper from line to line. The deepest is at 1000 + 7 *
  // 254 = 2778, still inside the line. A line given to the wrong thread's result would break the
  // slant.
  for (int line = 0; line < g.lines; ++line) samples[static_cast<size_t>(line) * g.points + 1000 + 7 * line] = 9000;
  std::vector<uint8_t> present(static_cast<size_t>(g.lines), 1);
  present[100] = 0;
  // The last option is the number of threads: 1 here, and 0 below, which leaves the work to the
  // pool.
  bmode_options one{50.0f, 300, 1};
  const grey_image alone = bmode_image(g, samples, present, one);
  // Sized before the threads start, so that each writes its own element and the vector never moves
  // its storage under them.
  std::vector<grey_image> pooled(3);
  std::vector<std::thread> askers;
  for (grey_image& p : pooled) askers.emplace_back([&] { p = bmode_image(g, samples, present, {50.0f, 300, 0}); });
  // All the threads are joined before a picture is read, which also keeps the captured locals
  // alive for as long as they run.
  for (std::thread& t : askers) t.join();
  for (const grey_image& p : pooled) {
    ASSERT_EQ(p.width, alone.width);
    ASSERT_EQ(p.height, alone.height);
    EXPECT_TRUE(p.pixels == alone.pixels);
  }
}

// The picture's log is a fast one: its grey level is the exact one but where the exact level lies
// within a hundredth of a dB of a rounding boundary, and there at most one level off.
TEST(ClientImage, LogCompressionOfPowersIsWithinAHundredthOfADecibel) {
  for (double reference : {1.0, 1000.0, 5.3e6}) {
    for (float range_db : {40.0f, 50.0f, 60.0f}) {
      std::vector<float> power;
      // The powers run from 5 dB below the range to 5 dB above the reference, so both ends of the
      // clamp are crossed. Powers take 10 and not 20 times the logarithm, and the reference is
      // squared to match.
      for (double db = -range_db - 5.0; db <= 5.0; db += 0.0137) power.push_back(static_cast<float>(reference * reference * std::pow(10.0, db / 10.0)));
      std::vector<uint8_t> grey(power.size());
      log_compress_powers(power.data(), power.size(), static_cast<float>(reference * reference), range_db, grey.data());
      const double margin = 0.01 / range_db * 255.0;  // levels in a hundredth of a dB
      for (size_t k = 0; k < power.size(); ++k) {
        const double level = (10.0 * std::log10(power[k] / (reference * reference)) + range_db) / range_db * 255.0;
        const double exact = std::clamp(std::round(level), 0.0, 255.0);
        // The distance of the level from the nearest half, where rounding tips over. With a range
        // of 50 dB the margin is 0.051 levels: a level of 203.47 is only 0.03 away, so 203 and 204
        // are both allowed there.
        const double to_boundary = std::fabs(level - std::floor(level) - 0.5);
        if (to_boundary > margin) {
          ASSERT_EQ(grey[k], exact) << "reference " << reference << ", range " << range_db << ", level " << level;
        } else {
          ASSERT_NEAR(grey[k], exact, 1.0) << "reference " << reference << ", range " << range_db << ", level " << level;
        }
      }
    }
  }
  // Filled with 9 beforehand, so that an output the function skipped would not pass for black.
  uint8_t grey[3] = {9, 9, 9};
  const float silent[3] = {0.0f, 1e-30f, 4.0f};
  log_compress_powers(silent, 3, 0.0f, 50.0f, grey);
  EXPECT_EQ(std::vector<uint8_t>(grey, grey + 3), std::vector<uint8_t>(3, 0)) << "no echo at all is black";
  log_compress_powers(silent, 2, 4.0f, 50.0f, grey);
  EXPECT_EQ(grey[0], 0) << "zero is black";
  EXPECT_EQ(grey[1], 0) << "a subnormal is black";
}

// The picture takes the envelope squared, of its lines as they came (int16 over OpenIGTLink).
TEST(ClientImage, EnvelopePowerIsTheEnvelopeSquaredForEitherSampleType) {
  const int n = 1000;
  // An offset of 12 and a burst that peaks near 900, rounded to whole numbers, so the same line
  // can be given exactly as int16 and as float.
  std::vector<int16_t> raw(n);
  for (int k = 0; k < n; ++k)
    raw[k] = static_cast<int16_t>(std::lround(12 + 900 * std::exp(-std::pow((k - 300) / 30.0, 2)) * std::cos(0.7 * k)));
  const std::vector<float> line(raw.begin(), raw.end());
  // One plan serves all three runs, so the test also shows that a run leaves nothing behind that
  // changes the next.
  envelope_plan plan(n, fast_fft_size(n));
  std::vector<float> e(n), from_float(n), from_int(n);
  plan.run(line.data(), e.data());
  const float peak_float = plan.run_power(line.data(), from_float.data());
  const float peak_int = plan.run_power(raw.data(), from_int.data());
  for (int k = 0; k < n; ++k) {
    // The tolerance is relative with a small constant added, since near zero a relative one alone
    // would demand more than float can give.
    ASSERT_NEAR(from_float[k], e[k] * e[k], 1e-4f * e[k] * e[k] + 1e-3f) << "sample " << k;
    // Equality is exact here: float holds each int16 exactly, so the two inputs are the same
    // numbers and only the way in differs.
    ASSERT_EQ(from_int[k], from_float[k]) << "sample " << k;
  }
  // The value run_power returns is the largest of the powers it wrote, so a caller needs no second
  // pass to find it.
  EXPECT_EQ(peak_float, *std::max_element(from_float.begin(), from_float.end()));
  EXPECT_EQ(peak_int, peak_float);
  EXPECT_NEAR(std::sqrt(peak_float), 900.0, 10.0);
}

// ---- scan conversion and PNG ----

// Five lines 10 degrees apart, samples 1 mm apart from 0 to 100 mm, 201 pixels tall.
sector_geometry small_sector() { return {5, 101, 10.0f, 0.0, 1e-3}; }

// One bright sample and where it should appear, relative to the apex.
struct spot_case {
  const char* name;
  int line;
  int sample;
  double x_from_apex;  // pixels, worked out by hand: r sin(theta) / 0.5 mm
  double y;            // r cos(theta) / 0.5 mm
};

TEST(ClientImage, EachSampleLandsAtItsAngleAndDepth) {
  const sector_geometry g = small_sector();
  const spot_case cases[] = {
      {"middle line points straight down", 2, 100, 0.0, 200.0},
      {"lower lines lie left", 1, 50, -17.3648, 98.4808},
      {"higher lines lie right", 3, 80, 27.7837, 157.5693},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> grey(5 * 101, 0);
    grey[c.line * 101 + c.sample] = 255;
    const grey_image image = scan_convert(g, grey, {1, 1, 1, 1, 1}, 201);
    // 100 mm of depth over the 200 steps between 201 rows make half a millimetre a pixel.
    ASSERT_NEAR(image.pixel_m, 0.5e-3, 1e-12) << c.name;
    EXPECT_NEAR(image.apex_y, 0.0, 1e-9) << c.name << ": the apex is on top";
    EXPECT_NEAR(image.apex_x, (image.width - 1) / 2.0, 1.0) << c.name << ": a symmetric sector";
    double x = 0, y = 0;
    pixel_of(g, image, c.line, c.sample, &x, &y);
    EXPECT_NEAR(x - image.apex_x, c.x_from_apex, 1e-3) << c.name;
    EXPECT_NEAR(y, c.y, 1e-3) << c.name;
    // The search starts below zero so that an all-black picture still yields a pixel, and the
    // check on its brightness then fails.
    int best = -1, bx = 0, by = 0;
    for (int py = 0; py < image.height; ++py)
      for (int px = 0; px < image.width; ++px)
        if (image.pixels[py * image.width + px] > best) best = image.pixels[py * image.width + px], bx = px, by = py;
    EXPECT_GE(best, 128) << c.name;
    // Across a line the sector is coarse (10 degrees): the peak is sharp in depth, broad in angle.
    const double r_px = std::hypot(x - image.apex_x, y - image.apex_y);
    EXPECT_NEAR(std::hypot(bx - image.apex_x, by - image.apex_y), r_px, 1.0) << c.name << ": " << bx << ", " << by;
    const double theta = std::atan2(bx - image.apex_x, by - image.apex_y) * 180.0 / M_PI;
    // A quarter of the spacing is 2.5 degrees, close enough to tell the line from its neighbours
    // 10 degrees away.
    EXPECT_NEAR(theta, line_angle_deg(g, c.line), 0.25 * g.per_line_deg) << c.name << ": " << bx << ", " << by;
    // The pixel nearest the exact place may miss the peak by a fraction of a sample, so it has to
    // reach only 0.8 of it.
    EXPECT_GE(image.pixels[std::lround(y) * image.width + std::lround(x)], 0.8 * best) << c.name;
  }
}

struct geometry_case {
  const char* name;
  sector_geometry g;
  int height;
};

// Where each pixel takes its level from is kept per geometry and height: pictures of one geometry
// after another each put a sample where their own geometry says, whichever came before, and one of
// a geometry seen before shows its new levels.
TEST(ClientImage, PicturesOfGeometriesInTurnEachLandTheirSpot) {
  const sector_geometry base = small_sector();
  // Each variant differs from the first in a single member or in the height. If a kept mapping
  // were looked up without regard to that one, its spot would land where the earlier picture put
  // it.
  const geometry_case cases[] = {
      {"the first", base, 201},
      {"more lines", {7, 101, 10.0f, 0.0, 1e-3}, 201},
      {"the first again", base, 201},
      {"more points", {5, 151, 10.0f, 0.0, 1e-3}, 201},
      {"another angle", {5, 101, 7.0f, 0.0, 1e-3}, 201},
      {"a deeper start", {5, 101, 10.0f, 0.02, 1e-3}, 201},
      {"another depth step", {5, 101, 10.0f, 0.0, 0.8e-3}, 201},
      {"another height", base, 301},
      {"too large to keep: made band by band", base, 1500},
      {"the first once more", base, 201},
  };
  int turn = 0;
  for (const auto& c : cases) {
    const sector_geometry& g = c.g;
    // A new spot each turn, so that a picture made of the levels before would show.
    const int line = 1 + turn % 3, sample = 30 + 7 * turn++;
    std::vector<uint8_t> grey(static_cast<size_t>(g.lines * g.points), 0);
    grey[static_cast<size_t>(line * g.points + sample)] = 255;
    const grey_image image = scan_convert(g, grey, std::vector<uint8_t>(static_cast<size_t>(g.lines), 1), c.height);
    ASSERT_EQ(image.height, c.height) << c.name;
    int best = -1, bx = 0, by = 0;
    for (int py = 0; py < image.height; ++py)
      for (int px = 0; px < image.width; ++px)
        if (image.pixels[py * image.width + px] > best) best = image.pixels[py * image.width + px], bx = px, by = py;
    double x = 0, y = 0;
    pixel_of(g, image, line, sample, &x, &y);
    EXPECT_GE(best, 128) << c.name;
    // Position is judged as depth and angle from the apex, each with its own tolerance, since a
    // spot is one sample deep but spreads over the width of a line.
    const double r_px = std::hypot(x - image.apex_x, y - image.apex_y);
    EXPECT_NEAR(std::hypot(bx - image.apex_x, by - image.apex_y), r_px, 1.0) << c.name << ": " << bx << ", " << by;
    const double theta = std::atan2(bx - image.apex_x, by - image.apex_y) * 180.0 / M_PI;
    EXPECT_NEAR(theta, line_angle_deg(g, line), 0.25 * g.per_line_deg) << c.name << ": " << bx << ", " << by;
  }
}

TEST(ClientImage, LostLineStaysBlackBesideItsNeighbours) {
  const sector_geometry g = small_sector();
  const std::vector<uint8_t> grey(5 * 101, 200);
  const grey_image image = scan_convert(g, grey, {1, 0, 1, 1, 1}, 201);
  auto at = [&](int line, int sample) {
    double x = 0, y = 0;
    pixel_of(g, image, line, sample, &x, &y);
    return image.pixels[std::lround(y) * image.width + std::lround(x)];
  };
  for (int s : {20, 50, 90}) {
    EXPECT_EQ(at(1, s), 0) << "lost line, sample " << s;
    // The neighbours must keep the full 200: a lost line isn't blended into the lines beside it.
    EXPECT_EQ(at(0, s), 200) << "line 0, sample " << s;
    EXPECT_EQ(at(2, s), 200) << "line 2, sample " << s;
  }
  EXPECT_EQ(image.pixels[0], 0) << "outside the sector";
}

TEST(ClientImage, WindowThatStartsDeepLeavesTheApexRegionBlack) {
  const sector_geometry g{5, 51, 10.0f, 0.05, 1e-3};  // 50 mm to 100 mm
  const grey_image image = scan_convert(g, std::vector<uint8_t>(5 * 51, 90), {1, 1, 1, 1, 1}, 201);
  // Rows count from the apex and not from the first sample, so a late window leaves black above it
  // and the angles stay true. Row 50 is then 50 * 0.5 = 25 mm.
  EXPECT_NEAR(image.apex_y, 0.0, 1e-9);
  EXPECT_EQ(image.pixels[50 * image.width + std::lround(image.apex_x)], 0) << "25 mm, before the window";
  EXPECT_EQ(image.pixels[150 * image.width + std::lround(image.apex_x)], 90) << "75 mm, inside it";
}

TEST(ClientImage, PictureOfInt16SamplesIsThatOfTheSameSamplesAsFloats) {
  const sector_geometry g = small_sector();
  std::vector<int16_t> raw(5 * 101);
  // Spreads the samples over -300 to 300, all of which float holds exactly.
  for (size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<int16_t>((k * 7919) % 601) - 300;
  const std::vector<uint8_t> present{1, 1, 0, 1, 1};
  const grey_image a = bmode_image(g, raw, present, {50.0f, 201});
  const grey_image b = bmode_image(g, std::vector<float>(raw.begin(), raw.end()), present, {50.0f, 201});
  // Two empty pictures would be equal as well, so the size is checked first.
  ASSERT_GT(a.width, 0);
  EXPECT_EQ(a.pixels, b.pixels);
}

// bmode.png's scale lies in margins around the picture: the sector's pixels are the bare picture's
// (bmode.dcm's), the apex and the pixel say where they lie in the larger image, a tick stands at
// whole millimetres of depth straight down from the apex with its label on the left, and each
// outer line's angle stands below its end.
TEST(ClientImage, ScaleAroundThePictureLeavesTheSectorAsItWas) {
  const geometry_case cases[] = {
      {"the first image: 1800 points at decimation 8", {64, 1800, 0.703125f, 0.0, 4.736e-5}, 600},
      {"a window that starts deep", {20, 1800, 4.5703125f, 0.0142, 4.736e-5}, 300},
      {"a small picture", small_sector(), 100},
      {"a tall picture", small_sector(), 1500},
  };
  // The grey of the ruler and its labels. The picture's own pixels can have this level too, so the
  // searches below look only in the margins.
  constexpr int ink = 200;
  for (const auto& c : cases) {
    const sector_geometry& g = c.g;
    std::vector<uint8_t> grey(static_cast<size_t>(g.lines * g.points));
    // The levels run from 1 to 251 and change from sample to sample, so a picture shifted by a
    // pixel, or drawn over by the scale, would not match.
    for (size_t k = 0; k < grey.size(); ++k) grey[k] = static_cast<uint8_t>(1 + k * 37 % 251);
    const grey_image bare = scan_convert(g, grey, std::vector<uint8_t>(static_cast<size_t>(g.lines), 1), c.height);
    const scaled_picture scaled = picture_with_scale(g, bare);
    const grey_image& png = scaled.image;
    const auto at = [&png](int x, int y) { return png.pixels[static_cast<size_t>(y) * png.width + x]; };
    ASSERT_EQ(scaled.picture_width, bare.width) << c.name;
    ASSERT_EQ(scaled.picture_height, bare.height) << c.name;
    ASSERT_GE(png.width, scaled.picture_x + bare.width) << c.name;
    ASSERT_GE(png.height, scaled.picture_y + bare.height) << c.name;
    // Differences are counted and reported once, or a shifted picture would print a failure for
    // each of its pixels.
    size_t changed = 0;
    for (int y = 0; y < bare.height; ++y)
      for (int x = 0; x < bare.width; ++x)
        changed += at(x + scaled.picture_x, y + scaled.picture_y) != bare.pixels[static_cast<size_t>(y) * bare.width + x];
    EXPECT_EQ(changed, 0u) << c.name << ": pixels of the picture changed";
    EXPECT_DOUBLE_EQ(png.apex_x, bare.apex_x + scaled.picture_x) << c.name;
    EXPECT_DOUBLE_EQ(png.apex_y, bare.apex_y + scaled.picture_y) << c.name;
    EXPECT_DOUBLE_EQ(png.pixel_m, bare.pixel_m) << c.name;

    // The ticks, in the column beside the ruler: evenly spaced, each at a whole millimetre.
    const double pixel_mm = png.pixel_m * 1e3;
    // The depths of the first and the last sample, between which the ticks have to stay.
    const double r_min_mm = g.first_depth_m * 1e3, r_max_mm = r_min_mm + (g.points - 1) * g.depth_step_m * 1e3;
    std::vector<int> ticks;
    for (int y = scaled.picture_y; y < scaled.picture_y + bare.height; ++y)
      if (at(scaled.picture_x - 2, y) == ink) ticks.push_back(y);
    ASSERT_GE(ticks.size(), 3u) << c.name;
    for (size_t k = 0; k < ticks.size(); ++k) {
      const double mm = (ticks[k] - png.apex_y) * pixel_mm;
      // A tick can only stand on a whole row, so its depth may be off by up to a pixel from the
      // millimetre it marks.
      EXPECT_NEAR(mm, std::round(mm), pixel_mm) << c.name << ": tick at row " << ticks[k];
      EXPECT_GE(mm, r_min_mm - pixel_mm) << c.name;
      EXPECT_LE(mm, r_max_mm + pixel_mm) << c.name;
      // The spacing is compared with the first one, to within a row, since rounding to rows can
      // make neighbouring gaps differ by one.
      if (k >= 2) EXPECT_NEAR(ticks[k] - ticks[k - 1], ticks[1] - ticks[0], 1.0) << c.name;
      int label = 0;
      // The label is looked for within 3 rows of its tick and left of the tick's own column, so
      // the tick itself can't be taken for it. The first row is held at 0 for a tick near the top.
      for (int y = std::max(0, ticks[k] - 3); y <= ticks[k] + 3; ++y)
        for (int x = 0; x < scaled.picture_x - 4; ++x) label += at(x, y) == ink;
      EXPECT_GT(label, 0) << c.name << ": no label beside the tick at row " << ticks[k];
    }
    // The outer lines' angles, in the rows below the picture and about below each line's end.
    for (const int line : {0, g.lines - 1}) {
      const double end_x =
          png.apex_x + r_max_mm / pixel_mm * std::sin(line_angle_deg(g, line) * M_PI / 180.0);
      int label = 0;
      for (int y = scaled.picture_y + bare.height; y < png.height; ++y)
        for (int x = std::max(0, static_cast<int>(end_x) - 20); x < std::min(png.width, static_cast<int>(end_x) + 20); ++x)
          label += at(x, y) == ink;
      EXPECT_GT(label, 0) << c.name << ": no angle below line " << line;
    }
  }
}

TEST(ClientImage, PngReadsBackAsTheImageWritten) {
  grey_image image;
  image.width = 7;
  image.height = 5;
  for (int k = 0; k < 35; ++k) image.pixels.push_back(static_cast<uint8_t>(k * 7));
  // The process number in the name keeps two runs at the same time from writing the same file.
  const std::string path = (std::filesystem::temp_directory_path() / ("client_unit_test_" + std::to_string(getpid()) + ".png")).string();
  ASSERT_EQ(write_png(path, image), "");
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&png, path.c_str()), 0);
  // The format has to be set between the two calls: the buffer's size is worked out from it, and
  // libpng converts to it on reading.
  png.format = PNG_FORMAT_GRAY;
  EXPECT_EQ(png.width, 7u);
  EXPECT_EQ(png.height, 5u);
  std::vector<uint8_t> back(PNG_IMAGE_SIZE(png));
  ASSERT_NE(png_image_finish_read(&png, nullptr, back.data(), 0, nullptr), 0);
  EXPECT_EQ(back, image.pixels);
  std::filesystem::remove(path);
  // write_png reports a failure as text and an empty string means success, so a folder that
  // doesn't exist must give a message.
  EXPECT_NE(write_png("/nonexistent-directory/x.png", image), "");
}

}  // namespace
