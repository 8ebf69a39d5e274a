// The emulated source: reading image_hand.txt as "%i" reads it, and lines made from the image.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "communication.h"

namespace {

constexpr int image_numbers = image_columns * image_samples;

int32_t cell(const emulated_image& image, int row, int column) { return image[column * image_samples + row]; }

std::string error_line(int i, int j) {
  return "error loop i = " + std::to_string(i) + ", j = " + std::to_string(j) + "\n";
}

// Every test works in a fresh directory of its own, since the image file has a fixed relative name.
class lines_image_file : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_dir_, sizeof old_dir_), nullptr);
    std::string pattern = testing::TempDir() + "lines_image_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    std::remove("image_hand.txt");
    ASSERT_EQ(chdir(old_dir_), 0);
    rmdir(dir_.c_str());
  }

  static void write_image(const std::string& text) {
    FILE* f = std::fopen("image_hand.txt", "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(std::fclose(f), 0);
  }

  // load_image and what it printed.
  static emulated_image load(std::string* console) {
    testing::internal::CaptureStdout();
    emulated_image image = load_image();
    *console = testing::internal::GetCapturedStdout();
    return image;
  }

  // The plain fscanf("%i") loop: what the C library reads from the same file.
  static std::vector<int32_t> reference_load(std::string* console) {
    std::vector<int32_t> image(image_numbers, 0);
    console->clear();
    FILE* f = std::fopen("image_hand.txt", "r");
    if (f == nullptr) return image;
    int holder = 0;
    for (int i = 0; i < image_samples; ++i) {
      for (int j = 0; j < image_columns; ++j) {
        if (std::fscanf(f, "%i", &holder) == 0) *console += error_line(i, j);
        image[j * image_samples + i] = holder;
      }
    }
    std::fclose(f);
    return image;
  }

  // Loads the file both ways; the image and the console must agree to the last cell and byte.
  static void expect_same_as_fscanf() {
    std::string expected_console;
    const std::vector<int32_t> expected = reference_load(&expected_console);
    std::string console;
    const emulated_image image = load(&console);
    ASSERT_NE(image, nullptr);
    int mismatches = 0;
    for (int k = 0; k < image_numbers && mismatches < 5; ++k) {
      if (image[k] != expected[k]) {
        ++mismatches;
        ADD_FAILURE() << "sample " << k % image_samples << " of column " << k / image_samples << ": " << image[k]
                      << ", fscanf reads " << expected[k];
      }
    }
    EXPECT_TRUE(console == expected_console) << "console differs: " << console.size() << " bytes against "
                                             << expected_console.size() << ", starting "
                                             << console.substr(0, 200);
  }

 private:
  char old_dir_[4096] = {};
  std::string dir_;
};

// One image row listing `first`, first + 1, ... for the 64 columns.
std::string counting_row(int first) {
  std::string row;
  for (int j = 0; j < image_columns; ++j) row += std::to_string(first + j) + (j + 1 < image_columns ? " " : "\n");
  return row;
}

struct short_text_case {
  const char* name;
  const char* text;
  std::vector<int32_t> first_numbers;  // then every later cell repeats the last of them
};
void PrintTo(const short_text_case& c, std::ostream* os) { *os << c.name; }


class lines_short_image_text : public lines_image_file, public testing::WithParamInterface<short_text_case> {};

// A short file: its numbers, then the last value in every remaining cell, and not a word printed.
TEST_P(lines_short_image_text, reads_its_numbers_then_repeats_the_last_silently) {
  const short_text_case& c = GetParam();
  write_image(c.text);
  std::string console;
  const emulated_image image = load(&console);
  EXPECT_EQ(console, "");
  const size_t n = c.first_numbers.size();
  for (size_t k = 0; k < n; ++k) EXPECT_EQ(cell(image, k / image_columns, k % image_columns), c.first_numbers[k]) << k;
  const int32_t last = n ? c.first_numbers.back() : 0;
  EXPECT_EQ(cell(image, n / image_columns, n % image_columns), last);
  EXPECT_EQ(cell(image, image_samples - 1, image_columns - 1), last);
}

INSTANTIATE_TEST_SUITE_P(
    percent_i, lines_short_image_text,
    testing::Values(short_text_case{"octal", "010", {8}}, short_text_case{"hex", "0x10", {16}},
                    short_text_case{"upper_hex", "0X1f", {31}}, short_text_case{"negative", "-5", {-5}},
                    short_text_case{"plus_sign", "+7", {7}},
                    // 8 is no octal digit: the 0 ends before it and 8 is the next number.
                    short_text_case{"eight_after_zero", "08", {0, 8}},
                    short_text_case{"hex_prefix_without_digit", "0x", {0}},
                    short_text_case{"any_white_space", " \t1\n\v2\f\r\n3 ", {1, 2, 3}},
                    short_text_case{"two_rows", "1 2 3\n4 5\n", {1, 2, 3, 4, 5}},
                    short_text_case{"empty_file", "", {}}),
    [](const testing::TestParamInfo<short_text_case>& info) { return std::string(info.param.name); });

TEST_F(lines_image_file, missing_file_says_so_and_gives_the_zero_image) {
  std::string console;
  const emulated_image image = load(&console);
  EXPECT_EQ(console, "can't open file...\n");
  ASSERT_NE(image, nullptr);
  for (int k = 0; k < image_numbers; ++k) ASSERT_EQ(image[k], 0) << k;
}

TEST_F(lines_image_file, row_i_holds_sample_i_of_columns_0_to_63) {
  std::string text;
  for (int i = 0; i < image_samples; ++i) text += counting_row(i * image_columns);
  write_image(text);
  std::string console;
  const emulated_image image = load(&console);
  EXPECT_EQ(console, "");
  for (int i = 0; i < image_samples; ++i)
    for (int j = 0; j < image_columns; ++j) ASSERT_EQ(cell(image, i, j), i * image_columns + j) << i << " " << j;
}

// The comma stays in the input: every later read fails at it and prints its own line.
TEST_F(lines_image_file, comma_after_the_first_number_fails_every_later_read) {
  write_image("42, 43 44\n");
  std::string console;
  const emulated_image image = load(&console);
  for (int k = 0; k < image_numbers; ++k) ASSERT_EQ(image[k], 42) << k;
  std::string expected;
  expected.reserve(console.size());
  for (int i = 0; i < image_samples; ++i)
    for (int j = 0; j < image_columns; ++j)
      if (i != 0 || j != 0) expected += error_line(i, j);
  EXPECT_TRUE(console == expected) << console.substr(0, 200);
}

// fscanf consumes a lone sign and pushes back only the byte after it.
TEST_F(lines_image_file, lone_sign_is_consumed_and_the_next_number_read) {
  write_image("3 - 4 -x");
  std::string console;
  const emulated_image image = load(&console);
  EXPECT_EQ(cell(image, 0, 0), 3);
  EXPECT_EQ(cell(image, 0, 1), 3);
  EXPECT_EQ(cell(image, 0, 2), 4);
  EXPECT_EQ(cell(image, image_samples - 1, image_columns - 1), 4);
  EXPECT_EQ(console.substr(0, 3 * error_line(0, 1).size()), error_line(0, 1) + error_line(0, 3) + error_line(0, 4));
}

// A sign at the very end matched nothing (one line); the read after it meets the end (silent).
TEST_F(lines_image_file, sign_at_the_end_of_the_file_prints_one_line) {
  write_image("5 -");
  std::string console;
  const emulated_image image = load(&console);
  EXPECT_EQ(console, error_line(0, 1));
  EXPECT_EQ(cell(image, image_samples - 1, image_columns - 1), 5);
}

// Whatever stands after the 1048576th number, readable or not, is never read.
TEST_F(lines_image_file, nothing_after_the_last_number_is_read) {
  std::string text;
  for (int i = 0; i < image_samples; ++i) text += counting_row(1);
  text += "x 99 junk\n";
  write_image(text);
  std::string console;
  const emulated_image image = load(&console);
  EXPECT_EQ(console, "");
  EXPECT_EQ(cell(image, image_samples - 1, image_columns - 1), 64);
}

struct generated_file_case {
  const char* name;
  std::string (*make)();
};
void PrintTo(const generated_file_case& c, std::ostream* os) { *os << c.name; }


// Numbers of every form "%i" knows, with every kind of separator.
std::string random_numbers_of_every_form() {
  std::mt19937 rng(1234);
  const char* separators[] = {" ", "\n", "\t", "  ", "\r\n", "\v", "\f", " \n "};
  std::string text;
  char number[64];
  for (int k = 0; k < image_numbers + 100; ++k) {
    const int32_t v = static_cast<int32_t>(rng()) >> (rng() % 32);
    switch (rng() % 8) {
      case 0: std::snprintf(number, sizeof number, "%#x", static_cast<unsigned>(v) >> (rng() % 32)); break;
      case 1: std::snprintf(number, sizeof number, "-0X%X", static_cast<unsigned>(v) & 0xfffu); break;
      case 2: std::snprintf(number, sizeof number, "0%o", static_cast<unsigned>(v) >> (rng() % 32)); break;
      case 3: std::snprintf(number, sizeof number, "+%d", v); break;
      case 4: std::snprintf(number, sizeof number, "%lld9", static_cast<long long>(v) * 100003); break;
      default: std::snprintf(number, sizeof number, "%d", v % 300); break;
    }
    text += number;
    text += separators[rng() % 8];
  }
  return text;
}

// Numbers that do not fit an int (nor, on the board, a long): narrowed as the C library does.
std::string huge_numbers() {
  const char* numbers[] = {"2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296",
                           "0xffffffff", "0x100000000", "-0x80000000", "9223372036854775807", "9223372036854775808",
                           "-9223372036854775808", "-9223372036854775809", "18446744073709551616",
                           "0x7fffffffffffffff", "0xffffffffffffffffff", "077777777777777777777777",
                           "99999999999999999999999999999999999999"};
  std::string text;
  for (int k = 0; k < image_numbers; ++k) text += std::string(numbers[k % std::size(numbers)]) + " ";
  return text;
}

// A run of white space and a single number far longer than any piece the reader takes at once.
std::string long_space_and_long_number() {
  std::string text = "1 2 ";
  text += std::string(3 << 20, ' ');
  text += "3\n-";
  text += std::string(3 << 20, '0');
  text += "17 0x";
  text += std::string(1 << 20, '0');
  text += "fF 4";
  for (int k = 0; k < 1000; ++k) text += " 5";
  return text;
}

// Short tokens the fast reader must leave alone or read with care: a leading 0 is octal (08 is two
// numbers), a lone 0 is plain, signs stand before digits or alone.
std::string short_tokens_and_leading_zeros() {
  const char* tokens[] = {"0",  "08", "09", "-08", "+09", "00", "07", "010", "0x", "0X1", "-0", "+0", "-9", "+7",
                          "5",  "42", "-1", "10",  "99",  "-",  "+",  "1",   "2",  "3",   "0",  "0",  "-5", "0x-"};
  std::mt19937 rng(99);
  std::string text;
  for (int k = 0; k < image_numbers; ++k) {
    text += tokens[rng() % std::size(tokens)];
    text += rng() % 16 == 0 ? "\n" : " ";
  }
  return text;
}

// Junk deep into the file: from there on every read fails and prints.
std::string junk_after_many_numbers() {
  std::string text;
  for (int k = 0; k < 300000; ++k) text += std::to_string(k % 97 - 40) + " ";
  text += "- 12 0x 7 08 -x 13";
  return text;
}

class lines_generated_image_file : public lines_image_file, public testing::WithParamInterface<generated_file_case> {};

TEST_P(lines_generated_image_file, reads_exactly_what_fscanf_reads) {
  write_image(GetParam().make());
  expect_same_as_fscanf();
}

INSTANTIATE_TEST_SUITE_P(
    against_fscanf, lines_generated_image_file,
    testing::Values(generated_file_case{"random_numbers_of_every_form", random_numbers_of_every_form},
                    generated_file_case{"huge_numbers", huge_numbers},
                    generated_file_case{"long_space_and_long_number", long_space_and_long_number},
                    generated_file_case{"short_tokens_and_leading_zeros", short_tokens_and_leading_zeros},
                    generated_file_case{"junk_after_many_numbers", junk_after_many_numbers}),
    [](const testing::TestParamInfo<generated_file_case>& info) { return std::string(info.param.name); });

struct number_case {
  const char* name;
  std::string text;
  int result;         // 1 read, 0 matched nothing, -1 end of the text
  int32_t value;      // when read
  size_t stops_at;    // where the next read starts
};
void PrintTo(const number_case& c, std::ostream* os) { *os << c.name; }


class lines_image_number : public testing::TestWithParam<number_case> {};

TEST_P(lines_image_number, reads_like_percent_i) {
  const number_case& c = GetParam();
  const char* cursor = c.text.data();
  int32_t value = -777;
  EXPECT_EQ(read_image_number(&cursor, c.text.data() + c.text.size(), &value), c.result);
  EXPECT_EQ(value, c.result == 1 ? c.value : -777);
  EXPECT_EQ(static_cast<size_t>(cursor - c.text.data()), c.stops_at);
}

INSTANTIATE_TEST_SUITE_P(
    percent_i, lines_image_number,
    testing::Values(number_case{"decimal", "  123 ", 1, 123, 5}, number_case{"octal", "010", 1, 8, 3},
                    number_case{"hex", "0x10", 1, 16, 4}, number_case{"negative_hex", "-0xa;", 1, -10, 4},
                    number_case{"zero_then_eight", "08", 1, 0, 1},
                    // The x is consumed with the 0 even when no hex digit follows.
                    number_case{"hex_prefix_then_junk", "0xg", 1, 0, 2},
                    number_case{"zero_then_junk", "0b1", 1, 0, 1},
                    number_case{"sign_then_junk", "-x", 0, 0, 1}, number_case{"sign_then_space", "+ 5", 0, 0, 1},
                    number_case{"sign_at_the_end", " -", 0, 0, 2}, number_case{"junk", " ,5", 0, 0, 1},
                    number_case{"nul_byte", std::string("\0" "5", 2), 0, 0, 0},
                    number_case{"high_byte", "\xb5" "5", 0, 0, 0},
                    number_case{"white_space_only", " \t\n\v\f\r", -1, 0, 6}, number_case{"empty", "", -1, 0, 0},
                    number_case{"int_limit", "-2147483648", 1, INT32_MIN, 11}),
    [](const testing::TestParamInfo<number_case>& info) { return std::string(info.param.name); });

// Against this platform's own sscanf: where long is 32 bits (the board) huge numbers saturate,
// where it is 64 bits they are cut to their low 32 bits.
TEST(lines_image_number_against_sscanf, huge_and_odd_numbers) {
  const char* texts[] = {"2147483648",     "-2147483649",          "4294967295",          "4294967296",
                         "0xFFFFFFFF",     "0x80000000",           "-0x80000001",         "037777777777",
                         "040000000000",   "9223372036854775807",  "9223372036854775808", "-9223372036854775808",
                         "-9223372036854775809", "18446744073709551615", "18446744073709551616",
                         "0xFFFFFFFFFFFFFFFF", "0x10000000000000000", "-0x8000000000000000", "+00000000000000000000012",
                         "1777777777777777777777", "2000000000000000000000", "99999999999999999999999999"};
  for (const char* text : texts) {
    int expected = -777;
    int consumed = -1;
    ASSERT_EQ(std::sscanf(text, "%i%n", &expected, &consumed), 1) << text;
    const char* cursor = text;
    int32_t value = -777;
    EXPECT_EQ(read_image_number(&cursor, text + std::strlen(text), &value), 1) << text;
    EXPECT_EQ(value, expected) << text;
    EXPECT_EQ(cursor - text, consumed) << text;
  }
}

// Emulated lines. A small image built in memory: column c holds what each case puts there.
struct line_image {
  emulated_image image = std::make_unique<int32_t[]>(image_numbers);
  void set(int column, int sample, int32_t value) { image[column * image_samples + sample] = value; }
  void fill(int column, int32_t first, int32_t step) {
    for (int s = 0; s < image_samples; ++s) set(column, s, first + s * step);
  }
};

constexpr int16_t untouched = 0x5a5a;

// Runs emulate_line into a buffer whose element 0 carries a marker, in the given encoding.
std::vector<int32_t> emulated(const line_image& im, int line_index, int N, int D, int bits) {
  std::vector<int32_t> out(N + 1);
  if (bits == 8) {
    std::vector<int8_t> line(N + 1, static_cast<int8_t>(untouched));
    emulate_line(im.image.get(), line_index, N, D, line.data(), bits);
    for (int k = 0; k <= N; ++k) out[k] = line[k];
  } else {
    std::vector<int16_t> line(N + 1, untouched);
    emulate_line(im.image.get(), line_index, N, D, line.data(), bits);
    for (int k = 0; k <= N; ++k) out[k] = line[k];
  }
  return out;
}

struct mean_case {
  const char* name;
  std::vector<int32_t> samples;  // the first eight samples of the column
  int32_t mean_16;
  int32_t mean_8;
};
void PrintTo(const mean_case& c, std::ostream* os) { *os << c.name; }


class lines_mean_of_eight : public testing::TestWithParam<mean_case> {};

TEST_P(lines_mean_of_eight, truncates_toward_zero_then_encodes) {
  const mean_case& c = GetParam();
  line_image im;
  for (int m = 0; m < 8; ++m) im.set(5, m, c.samples[m]);
  for (const int D : {8, 16, 248}) {
    EXPECT_EQ(emulated(im, 5, 1, D, 16)[1], c.mean_16) << "D " << D;
    EXPECT_EQ(emulated(im, 5, 1, D, 8)[1], c.mean_8) << "D " << D;
  }
}

INSTANTIATE_TEST_SUITE_P(
    emulate_line, lines_mean_of_eight,
    testing::Values(mean_case{"one_to_eight", {1, 2, 3, 4, 5, 6, 7, 8}, 4, 4},
                    mean_case{"minus_one_to_minus_eight", {-1, -2, -3, -4, -5, -6, -7, -8}, -4, -4},
                    mean_case{"eight_times_1000", {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, 1000, 127},
                    mean_case{"eight_times_minus_1000", std::vector<int32_t>(8, -1000), -1000, -128},
                    // 40000 has no 16-bit form: its low 16 bits are kept.
                    mean_case{"beyond_16_bits", std::vector<int32_t>(8, 40000), 40000 - 65536, 127},
                    // The 32-bit sum wraps: 8 * (2^31 - 1) is -8, so the mean is -1.
                    mean_case{"sum_wraps", std::vector<int32_t>(8, INT32_MAX), -1, -1}),
    [](const testing::TestParamInfo<mean_case>& info) { return std::string(info.param.name); });

struct copy_case {
  const char* name;
  int32_t sample;
  int32_t as_16;
  int32_t as_8;
};
void PrintTo(const copy_case& c, std::ostream* os) { *os << c.name; }


class lines_copied_sample : public testing::TestWithParam<copy_case> {};

TEST_P(lines_copied_sample, keeps_low_16_bits_or_clamps_to_8) {
  const copy_case& c = GetParam();
  line_image im;
  im.set(0, 0, c.sample);
  EXPECT_EQ(emulated(im, 0, 1, 1, 16)[1], c.as_16);
  EXPECT_EQ(emulated(im, 0, 1, 1, 8)[1], c.as_8);
}

INSTANTIATE_TEST_SUITE_P(emulate_line, lines_copied_sample,
                         testing::Values(copy_case{"small", -5, -5, -5}, copy_case{"int8_edge", -129, -129, -128},
                                         copy_case{"just_past_int16", 32768, -32768, 127},
                                         copy_case{"low_bits_of_70000", 70000, 70000 - 65536, 127},
                                         copy_case{"low_bits_of_minus_40000", -40000, -40000 + 65536, -128},
                                         copy_case{"int32_min", INT32_MIN, 0, -128}),
                         [](const testing::TestParamInfo<copy_case>& info) { return std::string(info.param.name); });

TEST(lines_emulate_line, copy_takes_samples_0_to_n_of_the_line_column) {
  line_image im;
  for (int c = 0; c < image_columns; ++c) im.fill(c, c * 100, 1);
  for (const int line_index : {0, 17, 63}) {
    const std::vector<int32_t> line = emulated(im, line_index, 300, 1, 16);
    EXPECT_EQ(line[0], untouched);
    for (int j = 0; j < 300; ++j) ASSERT_EQ(line[j + 1], line_index * 100 + j) << line_index << " " << j;
  }
}

// Each element is the mean of its own group of eight, and past 2048 points the groups start over.
TEST(lines_emulate_line, mean_groups_wrap_after_2048_points) {
  line_image im;
  im.fill(3, 0, 8);  // group j holds 64j .. 64j + 56: its mean is 64j + 28
  const std::vector<int32_t> line = emulated(im, 3, 3000, 8, 16);
  EXPECT_EQ(line[0], untouched);
  for (int j = 0; j < 3000; ++j) ASSERT_EQ(line[j + 1], static_cast<int16_t>(64 * (j % 2048) + 28)) << j;
  EXPECT_EQ(line[2049], line[1]);
}

TEST(lines_emulate_line, lines_without_a_column_and_points_past_the_column_are_zero) {
  line_image im;
  for (int c = 0; c < image_columns; ++c) im.fill(c, 7, 0);
  for (const int line_index : {64, 100, 254}) {
    for (const int D : {1, 8}) {
      for (const int bits : {8, 16}) {
        const std::vector<int32_t> line = emulated(im, line_index, 500, D, bits);
        EXPECT_EQ(line[0], bits == 8 ? static_cast<int8_t>(untouched) : untouched);
        for (int j = 1; j <= 500; ++j) ASSERT_EQ(line[j], 0) << line_index << " D " << D << " bits " << bits;
      }
    }
  }
  const std::vector<int32_t> long_copy = emulated(im, 2, 20000, 1, 16);
  EXPECT_EQ(long_copy[image_samples], 7);
  for (int j = image_samples + 1; j <= 20000; ++j) ASSERT_EQ(long_copy[j], 0) << j;
}

TEST(lines_emulate_line, zero_points_write_nothing) {
  line_image im;
  EXPECT_EQ(emulated(im, 0, 0, 1, 16), std::vector<int32_t>{untouched});
}

// From the file to the line: every row lists 1 to 64, so line c carries c + 1 everywhere.
TEST_F(lines_image_file, rows_of_1_to_64_give_line_c_the_value_c_plus_1) {
  std::string text;
  for (int i = 0; i < image_samples; ++i) text += counting_row(1);
  write_image(text);
  std::string console;
  const line_image im{load(&console)};
  EXPECT_EQ(console, "");
  for (int c = 0; c < image_columns; ++c) {
    for (const int bits : {8, 16}) {
      const std::vector<int32_t> line = emulated(im, c, 1024, 1, bits);
      for (int j = 1; j <= 1024; ++j) ASSERT_EQ(line[j], c + 1) << "line " << c << " bits " << bits;
    }
  }
}

}  // namespace
