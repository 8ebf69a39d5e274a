// Differential fuzz target: read_image_number against the C library's "%i" on arbitrary text.
// Two oracles: sscanf("%i%n") gives the value and the length of every match; fscanf on an
// in-memory stream gives, for matches and failures alike, where the stream stands after each read
// (a failure after a sign leaves the sign consumed), and sees NUL bytes as the file would. The fast
// reader of plain numbers, in both its forms, is held to the single reader.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "communication.h"

namespace {

[[noreturn]] void mismatch(const char* what, size_t at, long ours, long theirs) {
  std::fprintf(stderr, "image number reader differs from its reference: %s at offset %zu: %ld, reference %ld\n",
               what, at, ours, theirs);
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

// The fast reader of plain numbers, in both its forms (SSE2 where the build has it, and 64-bit
// words), must read exactly what as many single reads give, and stop only where they stand; the
// rest of the text is then taken by a single read, as load_image does. The fast reader needs 128
// bytes of text ahead, so the input is also read repeated to a few windows' length, which puts its
// bytes at every place of a window.
void compare_plain_with_single_reads(const std::string& text, int room) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // The single reads: the value (or a failure) of each, and where each leaves the cursor.
  std::vector<int64_t> single_values;
  std::vector<size_t> single_stops;
  for (const char* cursor = begin;;) {
    int32_t value = 0;
    const char* before = cursor;
    const int result = read_image_number(&cursor, end, &value);
    if (result == -1 || (result == 0 && cursor == before)) break;
    single_values.push_back(result == 1 ? value : INT64_MIN);
    single_stops.push_back(cursor - begin);
  }
  using plain_reader = int (*)(const char**, const char*, int32_t*, int);
  for (const plain_reader reader : {read_plain_image_numbers, read_plain_image_numbers_portable}) {
    std::vector<int32_t> plain(room + 1, -777);
    size_t next = 0;  // the single read the fast reads have come to
    for (const char* cursor = begin;;) {
      const size_t at = cursor - begin;
      const int n = reader(&cursor, end, plain.data(), room);
      if (n < 0 || n > room) mismatch("count of plain numbers", at, n, room);
      if (plain[room] != -777) mismatch("value written past the room", at, plain[room], -777);
      for (int k = 0; k < n; ++k, ++next) {
        if (next >= single_values.size() || single_values[next] == INT64_MIN)
          mismatch("plain number where a single read has none", at, plain[k], 0);
        if (plain[k] != single_values[next]) mismatch("plain value", at, plain[k], single_values[next]);
      }
      if (n > 0) {
        if (single_stops[next - 1] != static_cast<size_t>(cursor - begin))
          mismatch("position after plain numbers", at, cursor - begin, single_stops[next - 1]);
        continue;
      }
      if (next == single_values.size()) break;
      int32_t value = 0;
      read_image_number(&cursor, end, &value);
      if (static_cast<size_t>(cursor - begin) != single_stops[next]) mismatch("position after a single read", at, cursor - begin, single_stops[next]);
      ++next;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  compare_with_sscanf(std::string(text, strnlen(text, size)));
  compare_with_fscanf(data, size);
  const std::string input(text, size);
  const int room = size > 0 ? data[0] % 80 : 40;
  compare_plain_with_single_reads(input, room);
  if (size > 0) {
    std::string repeated = input;
    while (repeated.size() < 600) repeated += input;
    compare_plain_with_single_reads(repeated, room);
  }
  return 0;
}
