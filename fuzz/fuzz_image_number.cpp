// Differential fuzz target: read_image_number against the C library's "%i" on arbitrary text.
// Two oracles: sscanf("%i%n") gives the value and the length of every match; fscanf on an
// in-memory stream gives, for matches and failures alike, where the stream stands after each read
// (a failure after a sign leaves the sign consumed), and sees NUL bytes as the file would.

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  compare_with_sscanf(std::string(text, strnlen(text, size)));
  compare_with_fscanf(data, size);
  return 0;
}
