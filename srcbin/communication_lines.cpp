// Line sources: the emulated image read from image_hand.txt, emulated lines, measured lines.

#include "communication.h"

#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "talvineRP2.h"

namespace {

constexpr char image_file_name[] = "image_hand.txt";
constexpr int image_numbers = image_columns * image_samples;
// The file is read piece by piece so that nothing after the last number the image needs is read.
constexpr size_t image_read_chunk = 1 << 20;

constexpr int volts_scale = 2048;
constexpr int mean_group = 8;

// White space as "%i" skips it in the C locale.
constexpr bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Digit values 0..35 for 0-9, a-z, A-Z; 255 for every other byte, which no base accepts.
constexpr auto digit_values = [] {
  struct table { uint8_t value[256]; } t{};
  for (int c = 0; c < 256; ++c) t.value[c] = 255;
  for (int c = '0'; c <= '9'; ++c) t.value[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'z'; ++c) t.value[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'Z'; ++c) t.value[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}();

constexpr unsigned digit_value(char c) { return digit_values.value[static_cast<unsigned char>(c)]; }

const char* skip_space(const char* p, const char* end) {
  while (p != end && is_space(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The magnitude of a number's digits, as strtol accumulates it in an unsigned long.
struct digits {
  unsigned long magnitude;
  bool overflow;
};

// Reads the digits of `base` from `p` on and returns where they end. The limits are constants so
// that no division is left for the board's core, which has no divide instruction.
template <unsigned base>
const char* read_digits(const char* p, const char* end, digits* number) {
  constexpr unsigned long cutoff = ULONG_MAX / base;
  constexpr unsigned long cutlim = ULONG_MAX % base;
  unsigned long magnitude = number->magnitude;
  bool overflow = number->overflow;
  for (; p != end; ++p) {
    unsigned digit;
    if constexpr (base == 16)
      digit = digit_value(*p);
    else
      digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
    if (digit >= base) break;
    if (magnitude > cutoff || (magnitude == cutoff && digit > cutlim))
      overflow = true;
    else
      magnitude = magnitude * base + digit;
  }
  number->magnitude = magnitude;
  number->overflow = overflow;
  return p;
}

// The C library converts the digits with strtol into a long (saturating at its limits) and stores
// that long into the int, so a huge number gives a different int where long is 64 bits wide than
// on the board, where it is 32 bits wide.
int32_t narrow_like_scanf(digits number, bool negative) {
  constexpr unsigned long negative_limit = 0UL - static_cast<unsigned long>(LONG_MIN);
  const unsigned long m = number.magnitude;
  long value;
  if (number.overflow || m > (negative ? negative_limit : static_cast<unsigned long>(LONG_MAX)))
    value = negative ? LONG_MIN : LONG_MAX;
  else
    value = negative ? static_cast<long>(0UL - m) : static_cast<long>(m);
  return static_cast<int32_t>(value);
}

// Takes volts to ADC counts: a single-precision multiply, then toward zero. Values beyond the
// 32-bit range saturate and NaN gives 0, as the board's float conversion does.
int32_t volts_to_count(float volts) {
  const float x = volts * static_cast<float>(volts_scale);
  if (x != x) return 0;
  if (x >= 2147483648.0f) return INT32_MAX;
  if (x < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(x);
}

int8_t clamp_8_bits(int32_t x) {
  return static_cast<int8_t>(x < INT8_MIN ? INT8_MIN : (x > INT8_MAX ? INT8_MAX : x));
}

// Element `index` of the line in its encoding: 8-bit clamps, 16-bit keeps the low 16 bits.
void store_sample(void* line, int index, int32_t x, int bits) {
  if (bits == 8)
    static_cast<int8_t*>(line)[index] = clamp_8_bits(x);
  else
    static_cast<int16_t*>(line)[index] = static_cast<int16_t>(x);
}

// One "%i" conversion on [*cursor, end): see read_image_number.
int read_number(const char** cursor, const char* end, int32_t* value) {
  const char* p = skip_space(*cursor, end);
  if (p == end) {
    *cursor = p;
    return -1;
  }
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  digits number{0, false};
  const char* first_digit = p;
  if (p != end && *p == '0') {
    ++p;
    // "0x" with no hex digit after it still reads as 0, the x consumed.
    if (p != end && (*p == 'x' || *p == 'X'))
      p = read_digits<16>(p + 1, end, &number);
    else
      p = read_digits<8>(p, end, &number);
  } else {
    p = read_digits<10>(p, end, &number);
  }
  // A lone sign is consumed even though nothing matched: fscanf pushes back only the byte after it.
  *cursor = p;
  if (p == first_digit) return 0;
  *value = narrow_like_scanf(number, negative);
  return 1;
}

// Eight bytes at a time, each byte a lane: the plain numbers of an image file are found from masks
// of whole words, so that finding the next number never waits for the previous one to be parsed.
constexpr uint64_t lanes_ones = 0x0101010101010101u;
constexpr uint64_t lanes_high = 0x8080808080808080u;
constexpr bool lanes_usable = std::endian::native == std::endian::little;

uint64_t load_lanes(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// High bit of every lane whose byte lies in first..last, without carries between the lanes.
constexpr uint64_t lanes_in_range(uint64_t word, unsigned first, unsigned last) {
  const uint64_t low7 = word & ~lanes_high;
  const uint64_t at_least_first = low7 + (0x80 - first) * lanes_ones;
  const uint64_t above_last = low7 + (0x80 - last - 1) * lanes_ones;
  return at_least_first & ~above_last & ~word & lanes_high;
}

// One bit per byte of the 64 at `p`: set for white space.
uint64_t space_mask(const char* p) {
  uint64_t mask = 0;
  for (int k = 0; k < 8; ++k) {
    const uint64_t word = load_lanes(p + 8 * k);
    const uint64_t spaces = lanes_in_range(word, ' ', ' ') | lanes_in_range(word, '\t', '\r');
    // Gathers the eight high bits into one byte.
    mask |= (((spaces >> 7) * 0x0102040810204080u) >> 56) << (8 * k);
  }
  return mask;
}

// A token that is one plain decimal: optional sign, 1 to 7 digits not led by 0 (or a lone 0),
// then white space. Anything else is left to read_number. Reads at most 9 bytes from `s`.
bool read_plain_token(const char* s, const char** number_end, int32_t* value) {
  const bool negative = *s == '-';
  const char* q = s + ((*s == '-') | (*s == '+'));
  // Digits become the lanes 0..9 and nothing else does. A lane of 0x8a or more carries into the
  // next one, but only lanes after the first non-digit are spoiled, and those are not used.
  const uint64_t x = load_lanes(q) ^ ('0' * lanes_ones);
  const uint64_t not_digit = ((x + (0x80 - 10) * lanes_ones) | x) & lanes_high;
  const int length = std::countr_zero(not_digit) / 8;  // 8 when all eight are digits
  const unsigned after = static_cast<unsigned>(x >> (8 * (length & 7)) & 0xff) ^ '0';
  // One branch for all the tests: zeros and short numbers come in no order a predictor could learn.
  const bool plain = (static_cast<unsigned>(length - 1) < 7) &
                     ((after == ' ') | (after - '\t' <= static_cast<unsigned>('\r' - '\t'))) &
                     !(((x & 0xff) == 0) & (length > 1));
  if (!plain) return false;
  // The digits moved to the top lanes (the leading places zero), then summed in pairs, fours, eights;
  // an image's numbers seldom have more than four digits, which 32 bits hold.
  int32_t magnitude;
  if (length <= 4) {
    uint32_t v = static_cast<uint32_t>(x) << (8 * (4 - length));
    v = v * 10 + (v >> 8);
    magnitude = static_cast<int32_t>((v & 0xff) * 100 + ((v >> 16) & 0xff));
  } else {
    uint64_t v = x << (8 * (8 - length));
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >> 32;
    magnitude = static_cast<int32_t>(v);
  }
  *value = negative ? -magnitude : magnitude;
  *number_end = q + length;
  return true;
}

// A token of one or two bytes followed by white space, the most frequent by far: one digit, a
// sign and a digit, or two digits not led by 0. Reads its two bytes.
bool read_short_token(const char* s, int length, int32_t* value) {
  const unsigned c0 = static_cast<unsigned char>(s[0]);
  const unsigned d0 = c0 - '0';
  const unsigned d1 = static_cast<unsigned>(static_cast<unsigned char>(s[1])) - '0';
  const bool sign = (c0 == '-') | (c0 == '+');
  const bool plain = length == 1 ? d0 <= 9 : (d1 <= 9) & (sign | (d0 - 1 <= 8));
  const int32_t signed_digit = c0 == '-' ? -static_cast<int32_t>(d1) : static_cast<int32_t>(d1);
  const int32_t two = sign ? signed_digit : static_cast<int32_t>(d0 * 10 + d1);
  *value = length == 1 ? static_cast<int32_t>(d0) : two;
  return plain;
}

// The text must reach `plain_margin` bytes past a window: a plain token starting in the window
// reads up to 9 bytes, and all of them must be text already read.
constexpr ptrdiff_t plain_window = 64;
constexpr ptrdiff_t plain_margin = 16;

// The part of the image file that has been read but not yet parsed: [cursor, end) of buffer.
struct image_reader {
  FILE* file;
  std::vector<char> buffer;
  const char* cursor;
  const char* end;
  bool file_done;
};

// Keeps the unparsed rest (white space before it is consumed whatever the read gives), then
// reads on. The buffer grows only for a single number longer than half of it.
void refill_image_reader(image_reader* reader) {
  const char* rest_begin = skip_space(reader->cursor, reader->end);
  const size_t rest = reader->end - rest_begin;
  std::memmove(reader->buffer.data(), rest_begin, rest);
  if (rest > reader->buffer.size() / 2) reader->buffer.resize(reader->buffer.size() * 2);
  const size_t wanted = reader->buffer.size() - rest;
  const size_t got = std::fread(reader->buffer.data() + rest, 1, wanted, reader->file);
  if (got < wanted) reader->file_done = true;
  reader->cursor = reader->buffer.data();
  reader->end = reader->buffer.data() + rest + got;
}

// One "%i" read from the file: a read that runs into the end of what has been read so far is done
// again with more text, so a number cut by a piece boundary reads as a whole.
int read_image_file_number(image_reader* reader, int32_t* value) {
  for (;;) {
    const char* cursor = reader->cursor;
    const int result = read_number(&cursor, reader->end, value);
    if (cursor != reader->end || reader->file_done) {
      reader->cursor = cursor;
      return result;
    }
    refill_image_reader(reader);
  }
}

// Rows are read into a small block and then written column by column: the columns lie 64 KiB
// apart, and storing every number straight into its column makes each store miss the cache.
constexpr int block_rows = 16;
constexpr int block_numbers = block_rows * image_columns;
static_assert(image_samples % block_rows == 0);

}  // namespace

int read_image_number(const char** cursor, const char* text_end, int32_t* value) {
  return read_number(cursor, text_end, value);
}

int read_plain_image_numbers(const char** cursor, const char* text_end, int32_t* values, int count) {
  if constexpr (!lanes_usable) return 0;
  const char* read_end = *cursor;
  const char* window = *cursor;
  // The first read starts at the cursor whatever stands before it.
  uint64_t space_before = 1;
  int n = 0;
  while (n < count && text_end - window >= plain_window + plain_margin) {
    const uint64_t space = space_mask(window);
    uint64_t starts = ~space & ((space << 1) | space_before);
    space_before = space >> 63;
    for (; starts != 0 && n < count; starts &= starts - 1) {
      const int at = std::countr_zero(starts);
      const char* token = window + at;
      // The space mask gives the length of a token that ends in the window.
      const uint64_t after = space >> at;
      const int length = after != 0 ? std::countr_zero(after) : plain_window;
      int32_t value;
      if (length <= 2) {
        if (!read_short_token(token, length, &value)) break;
        read_end = token + length;
      } else if (!read_plain_token(token, &read_end, &value)) {
        break;
      }
      values[n++] = value;
    }
    if (starts != 0 && n < count) break;
    window += plain_window;
  }
  *cursor = read_end;
  return n;
}

emulated_image load_image() {
  emulated_image image = std::make_unique<int32_t[]>(image_numbers);
  // Closed on every way out, an allocation that fails while reading included.
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(image_file_name, "r"), &std::fclose);
  if (file == nullptr) {
    std::puts("can't open file...");
    return image;
  }
  image_reader reader{file.get(), std::vector<char>(image_read_chunk), nullptr, nullptr, false};
  reader.cursor = reader.end = reader.buffer.data();
  int32_t holder = 0;
  int32_t block[block_numbers];
  for (int first_row = 0; first_row < image_samples; first_row += block_rows) {
    int k = 0;
    while (true) {
      // Plain numbers the fast way; the first that is not, and those near the end of what has
      // been read, one by one.
      const int plain = read_plain_image_numbers(&reader.cursor, reader.end, block + k, block_numbers - k);
      k += plain;
      if (plain > 0) holder = block[k - 1];
      if (k == block_numbers) break;
      if (read_image_file_number(&reader, &holder) == 0)
        std::printf("error loop i = %i, j = %i\n", first_row + k / image_columns, k % image_columns);
      block[k++] = holder;
      if (k == block_numbers) break;
    }
    for (int j = 0; j < image_columns; ++j)
      for (int r = 0; r < block_rows; ++r) image[j * image_samples + first_row + r] = block[r * image_columns + j];
  }
  return image;
}

bool measure_line(const Settings* settings, float* capture, int N, void* line, int bits) {
  const uint32_t points = N > 0 ? static_cast<uint32_t>(N) : 0;
  // The delay may change from line to line, the number of points read may not.
  trigg(*settings, points);
  pulse();
  const bool triggered = on_trigger_acquisition(capture, points);
  for (uint32_t j = 0; j < points; ++j) store_sample(line, static_cast<int>(j) + 1, volts_to_count(capture[j]), bits);
  pulse();
  return triggered;
}

void emulate_line(const int32_t* image, int line_index, int N, int D, void* line, int bits) {
  // Only 64 columns exist: higher lines, and copied points past the end of a column, carry zeros.
  if (line_index < 0 || line_index >= image_columns) {
    for (int j = 0; j < N; ++j) store_sample(line, j + 1, 0, bits);
    return;
  }
  const int32_t* column = image + line_index * image_samples;
  for (int j = 0; j < N; ++j) {
    int32_t x = 0;
    if (D == 1) {
      x = j < image_samples ? column[j] : 0;
    } else {
      // A 32-bit sum that wraps as the board's adder does, rather than overflowing.
      uint32_t sum = 0;
      for (int m = 0; m < mean_group; ++m) sum += static_cast<uint32_t>(column[(mean_group * j + m) % image_samples]);
      x = static_cast<int32_t>(sum) / mean_group;
    }
    store_sample(line, j + 1, x, bits);
  }
}
