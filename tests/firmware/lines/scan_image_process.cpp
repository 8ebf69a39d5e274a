// Emulated scans with an image_hand.txt that is no image: a directory, a FIFO and a file of
// garbage, as a new user makes them. Each gives its message and a scan that starts, sends lines
// and stops, and the firmware serves on.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_support.h"

namespace {

void make_directory(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << std::strerror(errno); }

// Nobody ever writes to it: opening it for reading the plain way waits for a writer for ever.
void make_fifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << std::strerror(errno); }

// Text without a single number: the first read fails where it stands, and so does every later one.
void make_garbage(const std::string& path) {
  std::string text;
  while (text.size() < 64 * 1024) text += "This is not an image, only some words about one.\n";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(std::fclose(f), 0);
}

struct bad_image_case {
  const char* name;
  void (*make)(const std::string& path);
  size_t open_failures;  // "can't open file..." lines
  size_t error_lines;    // "error loop i = ..." lines
  const char* summary;   // the line after the listed ones, or null
};
void PrintTo(const bad_image_case& c, std::ostream* os) { *os << c.name; }

const bad_image_case bad_image_cases[] = {
    {"directory", make_directory, 1, 0, nullptr},
    {"fifo", make_fifo, 1, 0, nullptr},
    {"garbage", make_garbage, 0, 100, "error loop: 1048476 more cells failed (not listed)"},
};

class ScanBadImage : public testing::TestWithParam<bad_image_case> {};

TEST_P(ScanBadImage, GivesItsMessageAndAScanThatStartsAndStops) {
  const bad_image_case& c = GetParam();
  const std::string dir = make_workdir();
  ASSERT_NO_FATAL_FAILURE(c.make(dir + "/image_hand.txt"));
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw, dir));
  int control = -1;
  ASSERT_NO_FATAL_FAILURE(connect_greeted(&control));

  receiving_computer rc;
  ASSERT_TRUE(open_receiver(&rc, transport::udp));
  const size_t from = console(&fw).size();
  // UDP, 8 bits, emulated: every line of the all-zero image is zeros.
  apply_settings(control, {{1, 0}, {2, 8}, {12, 1}, {13, 1}});
  std::vector<uint8_t> bytes;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(receive_line(&rc, 1, 1025, &bytes, start_timeout_ms)) << console(&fw).substr(from);
    const line_frame frame = decode_frame(bytes, 8);
    EXPECT_EQ(frame.index, k);
    EXPECT_EQ(frame.samples, std::vector<int32_t>(1024, 0));
  }
  const size_t to = stop_scan(&fw, control, from);
  close_receiver(&rc);
  ASSERT_NE(to, std::string::npos);

  const std::string run = console(&fw).substr(from, to - from);
  EXPECT_EQ(count_of(run, "can't open file..."), c.open_failures);
  EXPECT_EQ(count_of(run, "error loop i = "), c.error_lines);
  if (c.summary != nullptr) {
    EXPECT_EQ(count_of(run, c.summary), 1u);
  } else {
    EXPECT_EQ(count_of(run, "error loop:"), 0u);
  }
  // The image is read while the motor homes, but its messages keep their place in the console.
  const char* first_message = c.open_failures > 0 ? "can't open file..." : "error loop i = ";
  for (size_t at : find_in_order(run, {"initialize 8 bits data: ", first_message, "init UDP client"}, 0))
    EXPECT_NE(at, std::string::npos) << run.substr(0, 2000);
  const char* last_message = c.summary != nullptr ? c.summary : first_message;
  EXPECT_LT(run.rfind(last_message), run.find("init UDP client")) << run.substr(0, 2000);

  // The firmware still serves: a frame gets its reply, and `end` gives exit status 0.
  apply_settings(control, {{9, 60}});
  EXPECT_EQ(shutdown_firmware(&fw, control), 0) << console_err(&fw);
  close(control);
  stop_firmware(&fw);
  std::remove((dir + "/image_hand.txt").c_str());
  rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(named_image_hand_txt, ScanBadImage, testing::ValuesIn(bad_image_cases),
                         [](const testing::TestParamInfo<bad_image_case>& info) { return std::string(info.param.name); });

}  // namespace
