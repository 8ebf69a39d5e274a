// The image maker's image_hand.txt: what an emulated run plays must look like a measured default scan.

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "probe_paths.h"
#include "rp_sim_control.h"
#include "settings.h"
#include "talvineRP2.h"

namespace {

constexpr int rows = 16384;
constexpr int columns = 64;
constexpr float line_step = 0.703125f;  // two motor steps per line in a default scan
constexpr float first_line = 0.3515625f;

// Runs the tool once for the whole suite; the image is read as row i, column c.
class board_image : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    path = new std::string(testing::TempDir() + "image_hand_" + std::to_string(getpid()) + ".txt");
    const std::string command = std::string(probe_emulator) + " " + IMAGE_MAKER_PATH + " " + *path + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(*path);
    image = new std::vector<int32_t>;
    int32_t v;
    while (in >> v) image->push_back(v);
  }
  static void TearDownTestSuite() {
    std::remove(path->c_str());
    delete path;
    delete image;
  }
  static int32_t at(int row, int column) { return (*image)[static_cast<size_t>(row) * columns + column]; }
  static std::string* path;
  static std::vector<int32_t>* image;
};

std::string* board_image::path = nullptr;
std::vector<int32_t>* board_image::image = nullptr;

TEST_F(board_image, holds_16384_rows_of_64_samples_in_range) {
  ASSERT_EQ(image->size(), static_cast<size_t>(rows) * columns);
  for (int32_t v : *image) ASSERT_LE(std::abs(v), 2048);
  std::ifstream in(*path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  EXPECT_EQ(lines, rows);
}

// An option is answered, never written to as a file of its name.
TEST(board_image_options, options_are_not_taken_for_the_path) {
  const std::string dir = testing::TempDir() + "image_maker_options_" + std::to_string(getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  struct option_case {
    const char* arguments;
    int status;
  };
  for (const option_case& c : {option_case{"--help", 0}, option_case{"-h", 0}, option_case{"--out x", 2},
                               option_case{"-q", 2}, option_case{"a b", 2}}) {
    const std::string command = "cd " + dir + " && " + std::string(probe_emulator) + " " + IMAGE_MAKER_PATH + " " +
                                c.arguments + " > out.txt 2> err.txt";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << c.arguments;
    std::ifstream shown(dir + (c.status == 0 ? "/out.txt" : "/err.txt"));
    const std::string text((std::istreambuf_iterator<char>(shown)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("usage: image_maker"), std::string::npos) << c.arguments << ": " << text;
  }
  // Nothing but the two captured outputs: no file named after an option or an argument.
  const std::string listing = "ls -A " + dir + " | grep -v -x -e out.txt -e err.txt";
  EXPECT_NE(std::system(listing.c_str()), 0) << "a file was written";
  std::system(("rm -rf " + dir).c_str());
}

TEST_F(board_image, every_reflector_shows_in_its_column_at_its_depth) {
  ASSERT_EQ(image->size(), static_cast<size_t>(rows) * columns);
  for (const rp_sim_reflector& r : rp_sim_phantom()) {
    const int column = static_cast<int>(std::lround((r.angle - first_line) / line_step));
    ASSERT_GE(column, 0);
    ASSERT_LT(column, columns);
    const int row = static_cast<int>(std::lround(2.0 * r.depth / 1480.0 * 125e6));
    int32_t peak = 0;
    for (int i = row - 3; i <= row + 3; ++i) peak = std::max(peak, std::abs(at(i, column)));
    EXPECT_GT(peak, 100) << "reflector at " << r.angle << " deg, " << r.depth << " m";
    // Far off its beam the same depth is only noise (or speckle, which lies elsewhere).
    const int away = column < 32 ? column + 20 : column - 20;
    EXPECT_LT(std::abs(at(row, away)), 40);
  }
}

// Column 14 is line 14 of a default scan: measure that line on the simulated board over the whole
// buffer and compare; only the noise floor may differ.
TEST_F(board_image, column_matches_a_measured_line) {
  ASSERT_EQ(image->size(), static_cast<size_t>(rows) * columns);
  rp_sim_reset();
  Settings s{};
  Settings_init(&s);
  init_RP();
  init_acquisition(s);
  init_ramp(s);  // with the default window, as the image maker uses
  s.data[number_of_point_msb] = 64;
  s.data[number_of_point_lsb] = 0;
  rp_sim_set_motor_angle(first_line + 14 * line_step);
  std::vector<float> line(rows);
  trigg(s, rows);
  pulse();
  ASSERT_TRUE(on_trigger_acquisition(line.data(), rows));
  pulse();
  close_RP();
  for (int i = 0; i < rows; ++i) {
    const int32_t measured = static_cast<int32_t>(line[i] * 2048.0f);
    ASSERT_NEAR(measured, at(i, 14), 9) << "sample " << i;
  }
}

}  // namespace
