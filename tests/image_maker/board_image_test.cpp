// The image maker's image_hand.txt: what an emulated run plays must look like a measured default scan.

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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
