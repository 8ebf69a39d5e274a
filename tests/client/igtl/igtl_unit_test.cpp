// probe_client's OpenIGTLink messages read back with the OpenIGTLink library (CRC checked), and
// the sweeps the server makes of the frames that arrive.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "sinks/bmode/bmode.h"
#include "link/setting_names.h"
#include "link/client_settings.h"
#include "sinks/igtl/igtl_messages.h"
#include "sinks/igtl/igtl_server.h"
#include "igtl_viewer.h"

namespace {

constexpr double degrees = M_PI / 180.0;

igtl_received only_message(const igtl_bytes& bytes) {
  const auto all = igtl_unpack_all(bytes);
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? igtl_received{} : all[0];
}

// A viewer places each pixel by the message's origin (the image's centre), axes and spacing: the
// apex must come out at (0, 0, 0), and every sample at its depth along its beam, depth downward and
// line 0's side toward the patient's left.
TEST(IgtlMessages, BmodePixelsLieAtTheirAngleAndDepthFromTheApex) {
  const sector_geometry g{32, 400, 1.40625f, 0.002, 0.0002};
  std::vector<uint8_t> grey(32 * 400, 50), present(32, 1);
  const grey_image image = scan_convert(g, grey, present, 300);
  const auto stamp = igtl_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  const igtl_received m =
      only_message(igtl_image_bytes("Image_Probe", bmode_placement(image), false, image.pixels.data(), stamp));
  ASSERT_TRUE(m.crc_ok);
  EXPECT_EQ(m.type, "IMAGE");
  EXPECT_EQ(m.device, "Image_Probe");
  EXPECT_EQ(m.size, (std::array<int, 3>{image.width, image.height, 1}));
  EXPECT_EQ(m.scalar_type, igtl::ImageMessage::TYPE_UINT8);
  EXPECT_EQ(m.coordinate, igtl::ImageMessage::COORDINATE_RAS);
  for (float s : m.spacing) EXPECT_NEAR(s, image.pixel_m * 1e3, 1e-6);
  EXPECT_NEAR(m.stamp, 1700000000.25, 1e-6);
  EXPECT_EQ(m.pixels, image.pixels);

  const auto apex = m.pixel_of({0, 0, 0});
  EXPECT_NEAR(apex[0], image.apex_x, 1e-2);
  EXPECT_NEAR(apex[1], image.apex_y, 1e-2);
  struct point_case {
    const char* name;
    double line, sample;
  };
  const point_case cases[] = {{"line 0, shallow", 0, 10}, {"middle line, deep", 15.5, 399}, {"last line", 31, 200}};
  for (const auto& c : cases) {
    const double r_mm = (g.first_depth_m + c.sample * g.depth_step_m) * 1e3;
    const double theta = line_angle_deg(g, c.line) * degrees;
    const auto at = m.pixel_of({-r_mm * std::sin(theta), 0, -r_mm * std::cos(theta)});
    double x = 0, y = 0;
    pixel_of(g, image, c.line, c.sample, &x, &y);
    EXPECT_NEAR(at[0], x, 1e-2) << c.name;
    EXPECT_NEAR(at[1], y, 1e-2) << c.name;
  }
}

// The raw lines: i the sample downward at the depth step, j the line toward the left at the angle
// per line, element (0, 0) at the first depth; int16 in the byte order the header states.
TEST(IgtlMessages, RfGridIsDepthByAngleWithTheSamplesAsTheyCame) {
  const int lines = 12, points = 50;
  std::vector<int16_t> samples(lines * points);
  for (size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<int16_t>(k * 37 - 9000);
  const igtl_placement p = rf_placement(lines, points, 1.5, 0.05, 0.703125);
  const igtl_received m = only_message(igtl_image_bytes("RF_Probe", p, true, samples.data(), igtl_clock::now()));
  ASSERT_TRUE(m.crc_ok);
  EXPECT_EQ(m.size, (std::array<int, 3>{points, lines, 1}));
  EXPECT_EQ(m.scalar_type, igtl::ImageMessage::TYPE_INT16);
  EXPECT_EQ(m.endian, igtl::ImageMessage::ENDIAN_LITTLE);
  EXPECT_NEAR(m.spacing[0], 0.05, 1e-6);
  EXPECT_NEAR(m.spacing[1], 0.703125, 1e-6);
  const auto first = m.pixel_of({0, 0, -1.5});
  EXPECT_NEAR(first[0], 0, 1e-3);
  EXPECT_NEAR(first[1], 0, 1e-3);
  const auto last = m.pixel_of({-(lines - 1) * 0.703125, 0, -(1.5 + (points - 1) * 0.05)});
  EXPECT_NEAR(last[0], points - 1, 1e-3);
  EXPECT_NEAR(last[1], lines - 1, 1e-3);
  for (int j = 0; j < lines; ++j)
    for (int i = 0; i < points; i += 7) EXPECT_EQ(m.int16_at(i, j), samples[static_cast<size_t>(j * points + i)]);
}

TEST(IgtlMessages, StatusAndSettingsReadBackAsSent) {
  igtl_bytes bytes = igtl_status_bytes("Image_Probe", 13, "not scanning", "the scan has stopped", igtl_clock::now());
  const probe_settings settings = probe_settings_defaults();
  const igtl_bytes text = igtl_string_bytes("Settings", settings_by_name(settings).dump(), igtl_clock::now());
  bytes.insert(bytes.end(), text.begin(), text.end());
  const auto all = igtl_unpack_all(bytes);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].crc_ok && all[1].crc_ok);
  EXPECT_EQ(all[0].type, "STATUS");
  EXPECT_EQ(all[0].code, 13);
  EXPECT_EQ(all[0].error_name, "not scanning");
  EXPECT_EQ(all[0].text, "the scan has stopped");
  EXPECT_EQ(all[1].type, "STRING");
  EXPECT_EQ(all[1].device, "Settings");
  EXPECT_EQ(nlohmann::json::parse(all[1].text), settings_by_name(settings));
}

// ---- sweeps from frames ----

constexpr int sweep_lines = 10, sweep_points = 4;

// 16-bit frames whose samples say which place they came from: line * 100 + place.
struct frame_source {
  std::vector<std::vector<uint8_t>> frames;
  line_event at(uint64_t place) {
    const int line = sequence_line(place, sweep_lines);
    std::vector<uint8_t> f(2 * (sweep_points + 1));
    f[0] = static_cast<uint8_t>(line);
    for (int j = 0; j < sweep_points; ++j) {
      const auto v = static_cast<uint16_t>(line * 100 + static_cast<int>(place));
      f[2 * j + 2] = static_cast<uint8_t>(v & 0xff);
      f[2 * j + 3] = static_cast<uint8_t>(v >> 8);
    }
    frames.push_back(std::move(f));
    return {0, place, frames.back().data(), steady::now()};
  }
};

run_info sweep_run() {
  probe_settings s = probe_settings_defaults();
  s.data[number_of_line] = sweep_lines;
  s.data[number_of_point_msb] = 0;
  s.data[number_of_point_lsb] = sweep_points;
  return run_info_of(s);
}

struct assembly_case {
  const char* name;
  std::vector<uint64_t> places;   // in order of arrival
  std::vector<uint64_t> sweeps;   // the sweeps that come out, in order
  std::vector<int> absent_lines;  // of the last one out
  int sample_of_line_0;           // of the last one out
};

TEST(IgtlSweeps, FramesMakeSweepsInLineOrderOnceTheirLastPlaceIsPassed) {
  std::vector<uint64_t> forward, both;
  for (uint64_t p = 0; p < 10; ++p) forward.push_back(p);
  for (uint64_t p = 0; p < 20; ++p) both.push_back(p);
  std::vector<uint64_t> last_lost(forward.begin(), forward.end() - 1);
  last_lost.push_back(10);
  std::vector<uint64_t> with_late = forward;
  with_late.push_back(9);  // a second copy of the end line, after its sweep went out
  with_late.push_back(11);
  std::vector<uint64_t> gap_filled = {0, 1, 3, 2, 4, 5, 6, 7, 8, 9};
  const assembly_case cases[] = {
      {"a pass ends at its last place", forward, {0}, {}, 0},
      {"the way back comes out line 0 first", both, {0, 1}, {}, 19},
      {"a lost last line: the next sweep's frame ends it", last_lost, {0}, {9}, 0},
      {"a late frame of a sweep gone out is left out", with_late, {0}, {}, 0},
      {"a late frame fills its gap before the end", gap_filled, {0}, {}, 0},
      {"a sweep lost whole is never sent", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 25, 26, 27, 28, 29}, {0, 2}, {0, 1, 2, 3, 4},
       -1},
  };
  for (const auto& c : cases) {
    half_sweep_assembler assembler(sweep_run());
    frame_source source;
    std::vector<half_sweep> out;
    for (uint64_t place : c.places)
      if (auto done = assembler.add(source.at(place))) out.push_back(std::move(*done));
    ASSERT_EQ(out.size(), c.sweeps.size()) << c.name;
    for (size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k].sweep, c.sweeps[k]) << c.name;
    const half_sweep& last = out.back();
    for (int line = 0; line < sweep_lines; ++line) {
      const bool absent = std::count(c.absent_lines.begin(), c.absent_lines.end(), line) > 0;
      EXPECT_EQ(last.present[static_cast<size_t>(line)], absent ? 0 : 1) << c.name << ", line " << line;
      const int16_t first = last.samples[static_cast<size_t>(line) * sweep_points];
      const int expected = absent ? 0 : line;
      EXPECT_EQ(first / 100, expected) << c.name << ": line " << line << " holds " << first;
    }
    if (c.sample_of_line_0 >= 0) {
      EXPECT_EQ(last.samples[0] % 100, c.sample_of_line_0) << c.name;
    }
  }
}

}  // namespace
