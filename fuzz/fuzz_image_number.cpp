// Differential fuzz target: read_image_number against the C library's "%i" on arbitrary text.
// Two oracles: sscanf("%i%n") gives the value and the length of every match; fscanf on an
// in-memory stream gives, for matches and failures alike, where the stream stands after each read
// (a failure after a sign leaves the sign consumed), and sees NUL bytes as the file would. The fast
// reader of plain numbers is held to the single reader.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "communication.h"

namespace {

[[noreturn]] void mismatch(const char* what, size_t at, long ours, long theirs) {
  std::fprintf(stderr, "read_image_number differs from the C library: %s at offset %zu: %ld, C library %ld\n", what,
               at, ours, theirs);
  std::abort();
}

// Reads the NUL-free prefix number after number, each time comparing with sscanf from the same place.
void compare_with_sscanf(const std::string& text) {
  const char* begin = text.c_str();
  const char* end = begin + text.size();
  const char* cursor = begin;
  while (true) {
    const size_t at = cursor - begin;
    int expected = 0;
    int consumed = -1;
    const int expected_result = std::sscanf(cursor, "%i%n", &expected, &consumed);
    int32_t value = 0;
    const char* before = cursor;
    const int result = read_image_number(&cursor, end, &value);
    if (result != expected_result) mismatch("result", at, result, expected_result);
    if (result != 1) return;
    if (value != expected) mismatch("value", at, value, expected);
    if (cursor - before != consumed) mismatch("length of the match", at, cursor - before, consumed);
  }
}

// Reads the whole input as load_image does with the file, comparing with fscanf after every read.
void compare_with_fscanf(const uint8_t* data, size_t size) {
  if (size == 0) return;  // fmemopen wants a buffer of at least one byte
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (stream == nullptr) return;
  const char* begin = reinterpret_cast<const char*>(data);
  const char* end = begin + size;
  const char* cursor = begin;
  // Every read either consumes a byte or fails where the previous read failed; one such repeat
  // proves the reader stays where fscanf stays.
  bool stuck_once = false;
  for (size_t reads = 0; reads <= size + 1; ++reads) {
    int expected = -777;
    const int expected_result = std::fscanf(stream, "%i", &expected);
    const long expected_at = std::ftell(stream);
    int32_t value = -777;
    const char* before = cursor;
    const int result = read_image_number(&cursor, end, &value);
    const size_t at = before - begin;
    if (result != expected_result) mismatch("result", at, result, expected_result);
    if (cursor - begin != expected_at) mismatch("position after the read", at, cursor - begin, expected_at);
    if (value != expected) mismatch("value", at, value, expected);
    if (result == -1) break;
    if (cursor == before) {
      if (stuck_once) break;
      stuck_once = true;
    }
  }
  std::fclose(stream);
}

// The fast reader of plain numbers must read exactly what as many single reads give, and stop
// where they stand; the rest of the text is then taken by a single read, as load_image does.
void compare_plain_with_single_reads(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  const char* end = begin + size;
  const int count = size > 0 ? 1 + data[0] % 48 : 1;
  const char* cursor = begin;
  for (size_t rounds = 0; rounds <= size + 1; ++rounds) {
    int32_t plain[48];
    const char* plain_cursor = cursor;
    const int n = read_plain_image_numbers(&plain_cursor, end, plain, count);
    if (n < 0 || n > count) mismatch("count of plain numbers", cursor - begin, n, count);
    const char* single_cursor = cursor;
    for (int k = 0; k < n; ++k) {
      int32_t value = -777;
      const size_t at = single_cursor - begin;
      if (read_image_number(&single_cursor, end, &value) != 1) mismatch("plain number not read singly", at, 0, 1);
      if (value != plain[k]) mismatch("plain value", at, plain[k], value);
    }
    if (plain_cursor != single_cursor)
      mismatch("position after plain numbers", cursor - begin, plain_cursor - begin, single_cursor - begin);
    cursor = plain_cursor;
    int32_t value = 0;
    const char* before = cursor;
    if (read_image_number(&cursor, end, &value) == -1) break;
    if (cursor == before && n == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  compare_with_sscanf(std::string(text, strnlen(text, size)));
  compare_with_fscanf(data, size);
  compare_plain_with_single_reads(data, size);
  return 0;
}
