// The page's own envelope (`view --page-envelope`, the board's setting): raw lines made into line
// records by the page's script (web/raw_lines.js, run in node) give what the tool itself sends
// without the option: the same records in the same order, each bin's level within a tenth of a
// dB where there is an echo, the same raw samples for the A-line.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "client_paths.h"
#include "client_support.h"
#include "probe_paths.h"
#include "link/client_settings.h"
#include "view/live_sink.h"

namespace {

struct record {
  uint8_t kind;
  uint16_t line;
  uint32_t run, sweep, count;
  std::vector<int32_t> values;  // u16 levels or i16 samples
};

std::vector<record> records_of(const std::string& message) {
  std::vector<record> out;
  for (size_t at = 0; at + live_record_header <= message.size();) {
    record r{};
    r.kind = static_cast<uint8_t>(message[at]);
    std::memcpy(&r.line, message.data() + at + 2, 2);
    std::memcpy(&r.run, message.data() + at + 4, 4);
    std::memcpy(&r.sweep, message.data() + at + 8, 4);
    std::memcpy(&r.count, message.data() + at + 12, 4);
    const size_t n = r.kind == live_record_lost ? 0 : r.count;
    for (size_t k = 0; k < n; ++k) {
      uint16_t v;
      std::memcpy(&v, message.data() + at + live_record_header + 2 * k, 2);
      r.values.push_back(r.kind == live_record_raw ? static_cast<int16_t>(v) : v);
    }
    out.push_back(r);
    at += live_record_header + 2 * n;
  }
  return out;
}

// Three echoes of a 3.5 MHz pulse at 125 MHz / decimation, on a seeded noise floor.
std::vector<uint8_t> frame_of(const run_info& info, int line, unsigned seed) {
  std::vector<uint8_t> frame(info.frame_size, 0);
  const int width = info.sixteen ? 2 : 1;
  const double rate = info.points > 1024 ? 125e6 / 8 : 125e6;
  const double amplitude = info.sixteen ? 900 : 100;
  frame[0] = static_cast<uint8_t>(line);
  for (int j = 0; j < info.points; ++j) {
    double v = 0;
    for (const double at : {0.2, 0.5, 0.8}) {
      const double t = (j - at * info.points) / rate;
      v += amplitude * (1.0 - at / 2) * std::exp(-t * t / (2 * 0.3e-6 * 0.3e-6)) * std::sin(2 * M_PI * 3.5e6 * t);
    }
    seed = seed * 1103515245u + 12345u;
    v += static_cast<int>((seed >> 16) % 7) - 3;
    const auto s = static_cast<int16_t>(std::lround(std::clamp(v, info.sixteen ? -32768.0 : -128.0, info.sixteen ? 32767.0 : 127.0)));
    if (info.sixteen) {
      frame[2 + 2 * j] = static_cast<uint8_t>(s & 0xff);
      frame[2 + 2 * j + 1] = static_cast<uint8_t>((s >> 8) & 0xff);
    } else {
      frame[1 + j] = static_cast<uint8_t>(s);
    }
  }
  (void)width;
  return frame;
}

// node raw_lines_check.mjs on `message`: what it wrote, or false with node's output in `why`.
bool page_expands(const std::string& message, const std::string& dir, std::string* expanded, std::string* why) {
  const std::string in = dir + "/raw.bin", out = dir + "/page.bin", log = dir + "/node.log";
  std::ofstream(in, std::ios::binary) << message;
  const std::string script = std::string(probe_source_dir) + "/tests/browser/raw_lines_check.mjs";
  const std::string page = std::string(probe_source_dir) + "/tools/probe_client/view/web/raw_lines.js";
  const std::string command = "node " + script + " " + page + " " + in + " " + out + " >" + log + " 2>&1";
  const int status = std::system(command.c_str());
  if (status != 0) {
    *why = "node failed (status " + std::to_string(status) + "): " + file_text(log);
    return false;
  }
  *expanded = file_text(out);
  return true;
}

TEST(ViewPageEnvelope, ThePagesRecordsAreTheToolsOwn) {
  if (const std::string why = node_missing(); !why.empty()) SKIP_WITHOUT_TOOL(why);
  const std::string dir = fresh_directory("page-envelope");
  ASSERT_FALSE(dir.empty());
  struct row {
    const char* name;
    int bits, points;
  };
  const row rows[] = {{"16 bits, 1024 points", 16, 1024}, {"8 bits, 1800 points (bins of 2)", 8, 1800}};
  for (const row& r : rows) {
    probe_settings s = probe_settings_defaults();
    apply_frame(&s, *build_frame({{number_of_line, 12},
                                  {number_of_bit, static_cast<uint8_t>(r.bits)},
                                  {decimation, static_cast<uint8_t>(r.points > 1024 ? 8 : 1)},
                                  {number_of_point_msb, static_cast<uint8_t>(r.points >> 8)},
                                  {number_of_point_lsb, static_cast<uint8_t>(r.points & 0xff)}}));
    run_info info = run_info_of(s);
    info.id = 3;
    live_sink tool, page(true);
    tool.run_started(info);
    page.run_started(info);
    for (int place = 0; place < 5; ++place) {
      const auto frame = frame_of(info, place, 7u + place);
      tool.take_line({0, static_cast<uint64_t>(place), frame.data(), steady::now()});
      page.take_line({0, static_cast<uint64_t>(place), frame.data(), steady::now()});
    }
    tool.place_lost(0, 5);
    page.place_lost(0, 5);
    const std::string raw = page.take_records();
    EXPECT_EQ(static_cast<uint8_t>(raw[0]), live_record_samples) << r.name;
    EXPECT_EQ(static_cast<uint8_t>(raw[1]), r.bits / 8) << r.name << ": the sample width";
    std::string expanded, why;
    ASSERT_TRUE(page_expands(raw, dir, &expanded, &why)) << r.name << ": " << why;
    const auto want = records_of(tool.take_records()), got = records_of(expanded);
    ASSERT_EQ(got.size(), want.size()) << r.name << ": five lines, the lost place, the raw record";
    for (size_t k = 0; k < want.size(); ++k) {
      const record &w = want[k], &g = got[k];
      ASSERT_EQ(g.kind, w.kind) << r.name << " record " << k;
      EXPECT_EQ(g.line, w.line) << r.name << " record " << k;
      EXPECT_EQ(g.run, w.run) << r.name << " record " << k;
      EXPECT_EQ(g.sweep, w.sweep) << r.name << " record " << k;
      ASSERT_EQ(g.count, w.count) << r.name << " record " << k;
      int worst = 0, bins = 0;
      for (size_t j = 0; j < w.values.size(); ++j) {
        if (w.kind == live_record_raw) {
          EXPECT_EQ(g.values[j], w.values[j]) << r.name << " raw sample of bin " << j;
          continue;
        }
        if (w.values[j] < 20 * 256) continue;  // below 20 dB: the noise floor, where padding shows
        worst = std::max(worst, std::abs(g.values[j] - w.values[j]));
        ++bins;
      }
      if (w.kind == live_record_line) {
        EXPECT_GT(bins, 20) << r.name << " record " << k << ": echoes to compare";
        EXPECT_LE(worst, 26) << r.name << " record " << k << ": levels differ by up to " << worst / 256.0 << " dB";
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
