// The emulated source: reading image_hand.txt as "%i" reads it, and lines made from the image.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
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

// The line after the first 100 error lines of a load: how many more cells failed.
std::string unlisted_line(int failed) {
  if (failed <= 100) return "";
  const int more = failed - 100;
  return "error loop: " + std::to_string(more) + (more == 1 ? " more cell" : " more cells") + " failed (not listed)\n";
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

  // The plain fscanf("%i") loop: what the C library reads from the same file, with the failed
  // reads listed up to 100 and the rest counted on one line.
  static std::vector<int32_t> reference_load(std::string* console) {
    std::vector<int32_t> image(image_numbers, 0);
    console->clear();
    FILE* f = std::fopen("image_hand.txt", "r");
    if (f == nullptr) return image;
    int holder = 0;
    int failed = 0;
    for (int i = 0; i < image_samples; ++i) {
      for (int j = 0; j < image_columns; ++j) {
        if (std::fscanf(f, "%i", &holder) == 0 && ++failed <= 100) *console += error_line(i, j);
        image[j * image_samples + i] = holder;
      }
    }
    std::fclose(f);
    *console += unlisted_line(failed);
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

// The comma stays in the input: every later read fails at it. The first 100 failures are listed,
// the other 1048475 counted on one line.
TEST_F(lines_image_file, comma_after_the_first_number_fails_every_later_read) {
  write_image("42, 43 44\n");
  std::string console;
  const emulated_image image = load(&console);
  for (int k = 0; k < image_numbers; ++k) ASSERT_EQ(image[k], 42) << k;
  std::string expected;
  for (int k = 1; k <= 100; ++k) expected += error_line(k / image_columns, k % image_columns);
  expected += "error loop: 1048475 more cells failed (not listed)\n";
  EXPECT_EQ(console, expected);
}

struct failure_count_case {
  const char* name;
  int failures;
};
void PrintTo(const failure_count_case& c, std::ostream* os) { *os << c.name; }

class lines_failed_reads : public lines_image_file, public testing::WithParamInterface<failure_count_case> {};

// Lone minus signs each fail one read and are consumed, so the reads go on: a few are listed as
// ever, and past 100 the rest are counted.
TEST_P(lines_failed_reads, are_listed_up_to_100_then_counted) {
  const failure_count_case& c = GetParam();
  std::string text;
  for (int k = 0; k < c.failures; ++k) text += std::to_string(k + 1) + " - ";
  write_image(text);
  std::string console;
  const emulated_image image = load(&console);
  std::string expected;
  for (int k = 0; k < std::min(c.failures, 100); ++k) expected += error_line((2 * k + 1) / image_columns, (2 * k + 1) % image_columns);
  expected += unlisted_line(c.failures);
  EXPECT_EQ(console, expected);
  EXPECT_EQ(cell(image, 0, 0), 1);
  EXPECT_EQ(cell(image, image_samples - 1, image_columns - 1), c.failures);
}

INSTANTIATE_TEST_SUITE_P(
    error_lines, lines_failed_reads,
    testing::Values(failure_count_case{"three", 3}, failure_count_case{"exactly_100", 100},
                    failure_count_case{"one_more_than_100", 101}, failure_count_case{"many", 5000}),
    [](const testing::TestParamInfo<failure_count_case>& info) { return std::string(info.param.name); });

// Anything but a regular file counts as a missing one, and opening it never waits: a FIFO with no
// writer would hold an open for reading until one came.
TEST_F(lines_image_file, directory_fifo_and_device_count_as_no_file) {
  struct special_file {
    const char* name;
    void (*make)();
  };
  const special_file cases[] = {
      {"directory", [] { ASSERT_EQ(mkdir("image_hand.txt", 0755), 0) << std::strerror(errno); }},
      {"fifo", [] { ASSERT_EQ(mkfifo("image_hand.txt", 0644), 0) << std::strerror(errno); }},
      {"device", [] { ASSERT_EQ(symlink("/dev/zero", "image_hand.txt"), 0) << std::strerror(errno); }},
  };
  for (const special_file& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.make());
    std::string console;
    auto loading = std::async(std::launch::async, [&console] { return load(&console); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a reader that waits in open go, so that the test can end.
      const int writer = open("image_hand.txt", O_WRONLY);
      loading.wait();
      if (writer >= 0) close(writer);
      FAIL() << "load_image waits in open";
    }
    const emulated_image image = loading.get();
    EXPECT_EQ(console, "can't open file...\n");
    ASSERT_NE(image, nullptr);
    for (int k = 0; k < image_numbers; ++k) ASSERT_EQ(image[k], 0) << k;
    if (std::remove("image_hand.txt") != 0) rmdir("image_hand.txt");
  }
}

// The load on a second thread gives what load_image gives, and its thread is gone once it has
// been waited for or abandoned.
TEST_F(lines_image_file, load_on_a_second_thread_gives_the_same_image) {
  std::string text;
  for (int i = 0; i < image_samples; ++i) text += counting_row(i);
  write_image(text);
  std::string console;
  const emulated_image direct = load(&console);
  image_load loading;
  begin_image_load(&loading);
  const emulated_image threaded = end_image_load(&loading);
  EXPECT_FALSE(loading.thread.joinable());
  ASSERT_NE(threaded, nullptr);
  EXPECT_TRUE(std::equal(direct.get(), direct.get() + image_numbers, threaded.get()));

  image_load abandoned;
  begin_image_load(&abandoned);
  abandon_image_load(&abandoned);
  EXPECT_FALSE(abandoned.thread.joinable());
  EXPECT_EQ(abandoned.image, nullptr);
}

// The load on a second thread runs while the motor homes, but its messages come where the set-up
// asks for the image, as when it read the image itself then: held until then, and dropped with the
// image by a run that ends before it.
TEST_F(lines_image_file, second_thread_holds_its_messages_until_the_image_is_asked_for) {
  testing::internal::CaptureStdout();
  image_load abandoned;
  begin_image_load(&abandoned);
  abandon_image_load(&abandoned);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  image_load loading;
  testing::internal::CaptureStdout();
  begin_image_load(&loading);
  const emulated_image image = end_image_load(&loading);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "can't open file...\n");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image[0], 0);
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

// The fast reader of plain numbers, in the build's form (SSE2 where it has it) and the portable
// one, against single reads: the same values, and the cursor where the single reads leave it. The
// text is read as load_image reads it: fast while it can, one number the single way when not.
using plain_reader = int (*)(const char**, const char*, int32_t*, int);

struct read_result {
  std::vector<int32_t> values;
  std::vector<size_t> stops;  // where the cursor stood after each fast read that took numbers
  size_t fast_numbers = 0;
};

read_result read_like_load_image(const std::string& text, plain_reader fast, int room) {
  read_result r;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* cursor = begin;
  std::vector<int32_t> values(room);
  for (;;) {
    const int n = fast(&cursor, end, values.data(), room);
    if (n < 0 || n > room) {
      ADD_FAILURE() << "read " << n << " numbers into room for " << room;
      return r;
    }
    if (n > 0) {
      r.values.insert(r.values.end(), values.begin(), values.begin() + n);
      r.stops.push_back(cursor - begin);
      r.fast_numbers += n;
      continue;
    }
    int32_t value = 0;
    const char* before = cursor;
    const int result = read_image_number(&cursor, end, &value);
    if (result == -1 || (result == 0 && cursor == before)) return r;
    r.values.push_back(result == 1 ? value : INT32_MIN);
  }
}

// The single reads, and where each leaves the cursor.
read_result read_singly(const std::string& text) {
  read_result r;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* cursor = begin;
  for (;;) {
    int32_t value = 0;
    const char* before = cursor;
    const int result = read_image_number(&cursor, end, &value);
    if (result == -1 || (result == 0 && cursor == before)) return r;
    r.values.push_back(result == 1 ? value : INT32_MIN);
    r.stops.push_back(cursor - begin);
  }
}

// Both forms of the fast reader read `text` exactly as the single reads do, stopping only where
// the single reads stand; `room` is the room for values given to each fast read.
// Returns how many numbers the fast reads took.
size_t expect_fast_reads_agree(const std::string& text, int room = 1000) {
  const read_result single = read_singly(text);
  const std::pair<const char*, plain_reader> readers[] = {{"fast", read_plain_image_numbers},
                                                          {"portable", read_plain_image_numbers_portable}};
  size_t fast_numbers = 0;
  for (const auto& [name, reader] : readers) {
    const read_result fast = read_like_load_image(text, reader, room);
    EXPECT_EQ(fast.values, single.values) << name;
    for (size_t stop : fast.stops)
      EXPECT_TRUE(std::binary_search(single.stops.begin(), single.stops.end(), stop)) << name << " stops at " << stop;
    fast_numbers = fast.fast_numbers;
  }
  return fast_numbers;
}

std::string plain_numbers(uint32_t seed, int count, int max_digits) {
  std::mt19937 rng(seed);
  const char* separators[] = {" ", " ", " ", "\n", "\t", "  ", "\r\n", "\v", "\f"};
  std::string text;
  for (int k = 0; k < count; ++k) {
    const int digits = 1 + static_cast<int>(rng() % max_digits);
    int64_t limit = 1;
    for (int d = 0; d < digits; ++d) limit *= 10;
    const int64_t v = static_cast<int64_t>(rng() % limit);
    text += (rng() % 2 ? "-" : "") + std::to_string(v);
    text += separators[rng() % std::size(separators)];
  }
  return text;
}

// The texts are made by the case that reads them: made while the tests register, they would cost
// every run of this program, whichever case it runs.
struct plain_text_case {
  const char* name;
  std::string (*make)();
};
void PrintTo(const plain_text_case& c, std::ostream* os) { *os << c.name; }

class lines_fast_reader : public testing::TestWithParam<plain_text_case> {};

TEST_P(lines_fast_reader, reads_what_single_reads_read) {
  // Every text has long runs of plain numbers, which the fast reads must take.
  const std::string text = GetParam().make();
  EXPECT_GT(expect_fast_reads_agree(text), 0u);
  expect_fast_reads_agree(text, 40);
}

std::vector<plain_text_case> fast_reader_texts() {
  return {
      {"short_numbers", [] { return plain_numbers(1, 20000, 2); }},
      {"numbers_up_to_four_bytes", [] { return plain_numbers(2, 20000, 3); }},
      {"numbers_up_to_seven_digits", [] { return plain_numbers(3, 20000, 7); }},
      {"numbers_up_to_nine_digits", [] { return plain_numbers(4, 20000, 9); }},
      {"random_of_every_form", [] { return random_numbers_of_every_form().substr(0, 200000); }},
      {"short_tokens_and_leading_zeros", [] { return short_tokens_and_leading_zeros().substr(0, 200000); }},
  };
}

INSTANTIATE_TEST_SUITE_P(
    against_single_reads, lines_fast_reader, testing::ValuesIn(fast_reader_texts()),
    [](const testing::TestParamInfo<plain_text_case>& info) {
      std::string name;
      for (const char* c = info.param.name; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return std::to_string(info.index) + "_" + name;
    });

// One token that is not plain (or only just is) at each place of two windows after plain numbers:
// the fast reads take the numbers before it and stop where the single reads stand.
TEST(lines_fast_reader_bytes, odd_token_at_every_place_of_two_windows) {
  const char* tokens[] = {"0x1f", "012", "-012", "-0", "+5", "-", "5-3", "1234567", "-123456", "12345678",
                          "-1234567", "00", "0", "x", "08", "9,", "-x", "-08"};
  std::string prefix;
  for (int k = 0; prefix.size() < 200; ++k) prefix += std::to_string(k * 37 % 1000 - 400) + (k % 7 ? " " : "\n");
  std::string suffix;
  for (int k = 0; suffix.size() < 300; ++k) suffix += " " + std::to_string(k * 53 % 100000 - 50000);
  for (const char* token : tokens) {
    for (size_t at = 0; at < 140; ++at) {
      // Padding puts the token at byte `at` of the third window.
      const std::string text = prefix + std::string(128 + at - prefix.size() % 64 + 64, ' ') + token + suffix;
      SCOPED_TRACE(std::string(token) + " at " + std::to_string(at));
      EXPECT_GT(expect_fast_reads_agree(text), 0u);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// Every byte value at every place of the first two windows of plain numbers.
TEST(lines_fast_reader_bytes, every_byte_at_every_place_reads_as_single_reads_do) {
  std::string base;
  for (int k = 0; base.size() < 300; ++k) base += std::to_string((k * 7919) % 20001 - 10000) + (k % 5 ? " " : "\n");
  for (int at = 0; at < 160; ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = base;
      text[at] = static_cast<char>(byte);
      SCOPED_TRACE("byte " + std::to_string(byte) + " at " + std::to_string(at));
      expect_fast_reads_agree(text);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// The fast reader never writes more values than it was given room for, however many it could read.
TEST(lines_fast_reader_bytes, writes_no_more_values_than_its_room) {
  const std::string text = plain_numbers(5, 5000, 2);
  for (const plain_reader reader : {read_plain_image_numbers, read_plain_image_numbers_portable}) {
    for (int room : {0, 1, 31, 32, 33, 100, 257}) {
      std::vector<int32_t> values(room + 64, 12345);
      const char* cursor = text.data();
      const int n = reader(&cursor, text.data() + text.size(), values.data(), room);
      EXPECT_GE(n, 0);
      EXPECT_LE(n, room);
      for (size_t k = room; k < values.size(); ++k) ASSERT_EQ(values[k], 12345) << "room " << room << ", slot " << k;
    }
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
