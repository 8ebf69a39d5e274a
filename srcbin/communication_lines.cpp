// Line sources: the emulated image read from image_hand.txt, emulated lines, measured lines.

#include "communication.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "talvineRP2.h"

namespace {

constexpr char image_file_name[] = "image_hand.txt";
constexpr int image_numbers = image_columns * image_samples;
// The file is read piece by piece, each small enough to stay in the cache while it is parsed.
constexpr size_t image_read_chunk = 64 << 10;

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

// The fast reader. Image files hold plain decimals nearly throughout: an optional minus, digits
// not led by a 0 (unless the 0 stands alone), seven bytes at most, white space after them. Such
// text is taken a window of 64 bytes at a time. Its bytes are classed into one bit mask per class
// (white space, digit, minus, zero), and the masks show at once whether every number of the
// window is plain and where each starts. Each number is then loaded as one 64-bit word and moved
// to its top bytes; the words are converted to values in batches afterwards, four at a time with
// SSE2 where the build has it. Whatever is not plain is left to read_number.
constexpr uint64_t lanes_ones = 0x0101010101010101u;
constexpr uint64_t lanes_high = 0x8080808080808080u;
constexpr bool lanes_usable = std::endian::native == std::endian::little;
constexpr ptrdiff_t window_bytes = 64;
// A window is read with the next one classed too (its last number may run on into it).
constexpr ptrdiff_t plain_reach = 2 * window_bytes;
// A number starts after white space, so at most every other byte of a window starts one.
constexpr int plain_room = window_bytes / 2;
// Words wait in a batch of this many before they are converted.
constexpr int word_batch = 256;
// A minus in a word, after the digits have become 0..9 by an exclusive or with '0'.
constexpr uint64_t minus_lane = '-' ^ '0';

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

// The four high bits of 32-bit lanes gathered into one nibble, lane k to bit k, by one multiply
// that sums the bits into the top nibble without carries.
constexpr uint32_t lanes_gather_32(uint32_t lanes) { return ((lanes >> 7) * 0x10204080u) >> 28; }

// The eight high bits of the lanes gathered into one byte, lane k to bit k: two 32-bit multiplies,
// which the board's core does in one instruction each.
constexpr uint64_t lanes_gather(uint64_t lanes) {
  return lanes_gather_32(static_cast<uint32_t>(lanes)) | lanes_gather_32(static_cast<uint32_t>(lanes >> 32)) << 4;
}

// The byte classes of the 64 bytes at `p`, bit i for p[i].
struct byte_classes {
  uint64_t space;  // white space as "%i" skips it
  uint64_t digit;
  uint64_t minus;
  uint64_t zero;
};

byte_classes classify_words(const char* p) {
  byte_classes classes{0, 0, 0, 0};
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    const uint64_t word = load_lanes(p + 8 * k);
    const uint64_t space = lanes_in_range(word, ' ', ' ') | lanes_in_range(word, '\t', '\r');
    classes.space |= lanes_gather(space) << (8 * k);
    classes.digit |= lanes_gather(lanes_in_range(word, '0', '9')) << (8 * k);
    // Minus and zero in one mask, parted by the digits below.
    classes.minus |= lanes_gather(lanes_in_range(word, '-', '-') | lanes_in_range(word, '0', '0')) << (8 * k);
  }
  classes.zero = classes.minus & classes.digit;
  classes.minus &= ~classes.digit;
  return classes;
}

// The value of four digits 0..9 one per lane, the most significant in the lowest lane: pairs,
// then all four, each step one multiply.
constexpr uint32_t four_digits_value(uint32_t lanes) {
  lanes = (lanes * (10 * 256 + 1)) >> 8;
  return ((lanes & 0x00FF00FFu) * (100 * 65536 + 1)) >> 16;
}

// The same for eight digits, from their two halves: 32-bit multiplies only.
constexpr uint32_t eight_digits_value(uint64_t lanes) {
  return four_digits_value(static_cast<uint32_t>(lanes)) * 10000 + four_digits_value(static_cast<uint32_t>(lanes >> 32));
}

// Without a branch: minus signs come in no order a predictor could learn.
constexpr int32_t with_sign(uint32_t magnitude, bool negative) {
  const int32_t flip = -static_cast<int32_t>(negative);
  return (static_cast<int32_t>(magnitude) ^ flip) - flip;
}

// The value of a number word: its bytes, digits as 0..9 and maybe a minus before them, in the top
// lanes, zero below.
int32_t number_word_value(uint64_t word) {
  const uint64_t minus = word & (0x10 * lanes_ones);  // bit 4 is set in no digit
  return with_sign(eight_digits_value(word ^ ((minus >> 4) * minus_lane)), minus != 0);
}

// The same for a word of four bytes at most, which its top half holds.
int32_t short_number_word_value(uint64_t word) {
  const uint32_t top = static_cast<uint32_t>(word >> 32);
  const uint32_t minus = top & 0x10101010u;
  return with_sign(four_digits_value(top ^ ((minus >> 4) * minus_lane)), minus != 0);
}

// Words of four bytes at most (`short_words`) need half the work.
void convert_words(const uint64_t* words, int n, int32_t* values, bool short_words) {
  if (short_words) {
    for (int k = 0; k < n; ++k) values[k] = short_number_word_value(words[k]);
  } else {
    for (int k = 0; k < n; ++k) values[k] = number_word_value(words[k]);
  }
}

#if defined(__SSE2__)
[[gnu::always_inline]] inline byte_classes classify_sse2(const char* p) {
  // Bytes in first..first + span: moved by 0x80 - first they lie in 0x80..0x80 + span, the
  // smallest signed bytes, whatever they were before.
  const auto in_range = [](__m128i bytes, char first, char span) {
    const __m128i moved = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - first)));
    return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(0x80 + span + 1)));
  };
  byte_classes classes{0, 0, 0, 0};
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i space = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), in_range(bytes, '\t', '\r' - '\t'));
    const auto bits = [k](__m128i lanes) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(lanes))) << (16 * k);
    };
    classes.space |= bits(space);
    classes.digit |= bits(in_range(bytes, '0', 9));
    // Minus and zero in one mask, parted by the digits below.
    classes.minus |= bits(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('-')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('0'))));
  }
  classes.zero = classes.minus & classes.digit;
  classes.minus &= ~classes.digit;
  return classes;
}

// The sign of each 32-bit lane of `values` from whether a byte of it was a minus.
[[gnu::always_inline]] inline __m128i with_sign_sse2(__m128i values, __m128i minus_lanes) {
  const __m128i flip = _mm_xor_si128(_mm_cmpeq_epi32(minus_lanes, _mm_setzero_si128()), _mm_set1_epi32(-1));
  return _mm_sub_epi32(_mm_xor_si128(values, flip), flip);
}

// The values of 16-bit lanes that hold digit pairs, the first digit in the low byte: four digits
// to a 32-bit lane, by a multiply-add. The minus bytes are taken out first.
[[gnu::always_inline]] inline __m128i four_digits_sse2(__m128i lanes, __m128i minus_lanes) {
  lanes = _mm_andnot_si128(minus_lanes, lanes);
  const __m128i pairs = _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(lanes, _mm_set1_epi16(0xff)), _mm_set1_epi16(10)),
                                      _mm_srli_epi16(lanes, 8));
  return _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));  // first pair x 100 + second
}

// number_word_value and short_number_word_value, four words at a time.
void convert_words_sse2(const uint64_t* words, int n, int32_t* values, bool short_words) {
  const __m128i minus = _mm_set1_epi8(static_cast<char>(minus_lane));
  int k = 0;
  if (short_words) {
    for (; k + 4 <= n; k += 4) {
      const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + k));
      const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + k + 2));
      // The top halves of the four words.
      const __m128i tops = _mm_unpacklo_epi64(_mm_shuffle_epi32(first, _MM_SHUFFLE(3, 1, 3, 1)),
                                              _mm_shuffle_epi32(second, _MM_SHUFFLE(3, 1, 3, 1)));
      const __m128i minus_lanes = _mm_cmpeq_epi8(tops, minus);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(values + k),
                       with_sign_sse2(four_digits_sse2(tops, minus_lanes), minus_lanes));
    }
    for (; k < n; ++k) values[k] = short_number_word_value(words[k]);
    return;
  }
  for (; k + 4 <= n; k += 4) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + k));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + k + 2));
    const __m128i first_minus = _mm_cmpeq_epi8(first, minus);
    const __m128i second_minus = _mm_cmpeq_epi8(second, minus);
    // All eight digits of a word: its first four x 10000 + its second four, by one more
    // multiply-add on the fours packed to 16 bits.
    const __m128i fours = _mm_packs_epi32(four_digits_sse2(first, first_minus), four_digits_sse2(second, second_minus));
    const __m128i eights = _mm_madd_epi16(fours, _mm_set1_epi32(0x00012710));
    // -1 for a word that holds a minus, in the 32-bit lane of its value.
    const __m128i word_minus = _mm_packs_epi32(_mm_sad_epu8(first_minus, _mm_setzero_si128()),
                                               _mm_sad_epu8(second_minus, _mm_setzero_si128()));
    const __m128i flip = _mm_cmpgt_epi32(word_minus, _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + k), _mm_sub_epi32(_mm_xor_si128(eights, flip), flip));
  }
  for (; k < n; ++k) values[k] = number_word_value(words[k]);
}
#endif

// The fast reader's two steps, portable or with SSE2.
template <bool simd>
[[gnu::always_inline]] inline byte_classes classify(const char* p) {
#if defined(__SSE2__)
  if constexpr (simd) return classify_sse2(p);
#endif
  return classify_words(p);
}

template <bool simd>
void convert(const uint64_t* words, int n, int32_t* values, bool short_words) {
#if defined(__SSE2__)
  if constexpr (simd) return convert_words_sse2(words, n, values, short_words);
#endif
  convert_words(words, n, values, short_words);
}

// The high bit of every lane but the first (a digit or a minus) of a number's bytes, digits made
// 0..9 by an exclusive or with '0', that holds no digit. A lane of 0x8a or more carries into the
// next one, but only lanes after the first non-digit are spoiled, and those are not used.
[[gnu::always_inline]] inline uint64_t not_digit_lanes(uint64_t x) {
  return ((x + (0x80 - 10) * lanes_ones) | x) & (lanes_high << 8);
}

// The length of the plain number at `start`.
int number_length(const char* start) {
  return std::countr_zero(not_digit_lanes(load_lanes(start) ^ ('0' * lanes_ones))) >> 3;
}

// Of the number starts, those before the number that holds the first odd byte (none when no
// number starts before it).
uint64_t starts_before_odd(uint64_t starts, uint64_t odd) {
  if (odd == 0) return starts;
  const uint64_t up_to_odd = starts & ((2ull << std::countr_zero(odd)) - 1);
  const int holder_start = 63 - std::countl_zero(up_to_odd | 1);
  return starts & ((1ull << holder_start) - 1);
}

template <bool simd>
int read_plain(const char** cursor, const char* text_end, int32_t* values, int count) {
  if constexpr (!lanes_usable) return 0;
  if (text_end - *cursor < plain_reach) return 0;
  const char* const last_window = text_end - plain_reach;
  const char* window = *cursor;
  int32_t* out = values;
  int32_t* const out_end = values + count;
  // Number words wait here until the batch is full; a window is read only while the words of one
  // more fit in the batch and their values in what is left of `values`.
  uint64_t words[word_batch];
  uint64_t* word_end = words;
  const auto words_limit = [&] { return words + std::min<ptrdiff_t>(word_batch, out_end - out) - plain_room; };
  uint64_t* word_limit = words_limit();
  // Whether a word of the batch has bytes in its low half.
  uint64_t low_bits = 0;
  const auto convert_batch = [&] {
    const int n = static_cast<int>(word_end - words);
    if (n == 0) return;
    convert<simd>(words, n, out, static_cast<uint32_t>(low_bits) == 0);
    out += n;
    word_end = words;
    low_bits = 0;
    word_limit = words_limit();
  };
  // Where the last number read starts: its window, and its bit there.
  const char* last_numbers_window = nullptr;
  uint64_t last_numbers = 0;
  // The first number may start at the cursor whatever stands before it.
  uint64_t space_before = 1;
  byte_classes now = classify<simd>(window);
  while (window <= last_window) {
    if (word_end > word_limit) {
      convert_batch();
      if (word_end > word_limit) break;
    }
    const byte_classes next = classify<simd>(window + window_bytes);
    const uint64_t starts = ~now.space & ((now.space << 1) | space_before);
    const uint64_t digit_after = (now.digit >> 1) | (next.digit << 63);
    const uint64_t first_digits = (starts & ~now.minus) | (now.minus << 1);
    // Odd: a byte of no class, a minus that starts no number or has no digit after it, a leading
    // 0 with more digits after it (octal), and the last byte when the number it belongs to runs on
    // into the next window and does not end there in digits and white space, or begins there with
    // such a 0.
    const uint64_t runs_on = ~now.space >> 63;
    const uint64_t ends_badly = ((next.digit + 1) & next.space) == 0;
    const uint64_t octal_after_minus = (now.minus >> 63) & next.zero & (next.digit >> 1);
    const uint64_t odd = ~(now.space | now.digit | now.minus) | (now.minus & ~(starts & digit_after)) |
                         (first_digits & now.zero & digit_after) | (((runs_on & ends_badly) | octal_after_minus) << 63);
    const uint64_t kept = starts_before_odd(starts, odd);
    uint64_t todo = kept;
    for (; todo != 0; todo &= todo - 1) {
      const uint64_t x = load_lanes(window + static_cast<unsigned>(std::countr_zero(todo))) ^ ('0' * lanes_ones);
      const uint64_t not_digit = not_digit_lanes(x);
      if (not_digit == 0) break;  // eight bytes or more
      // The number's bytes moved to the top lanes, zeros below: its word.
      const uint64_t word = x << (71 - static_cast<unsigned>(std::countr_zero(not_digit)));
      low_bits |= word;
      *word_end++ = word;
    }
    if (kept != todo) {
      last_numbers_window = window;
      last_numbers = kept ^ todo;
    }
    if (todo != 0 || odd != 0) break;
    space_before = now.space >> 63;
    now = next;
    window += window_bytes;
  }
  convert_batch();
  if (last_numbers != 0) {
    const char* last = last_numbers_window + 63 - std::countl_zero(last_numbers);
    *cursor = last + number_length(last);
  }
  return static_cast<int>(out - values);
}

// The part of the image file that has been read but not yet parsed: [cursor, end) of buffer.
struct image_reader {
  int fd;
  std::vector<char> buffer;
  const char* cursor;
  const char* end;
  bool file_done;
  long long buffer_offset;  // where buffer[0] stands in the file
};

// The file offset of the cursor: unlike the cursor itself, it survives a refill.
long long reader_position(const image_reader* reader) {
  return reader->buffer_offset + (reader->cursor - reader->buffer.data());
}

// Keeps the unparsed rest (white space before it is consumed whatever the read gives), then
// reads on. The buffer grows only for a single number longer than half of it. A read error ends
// the text, as it ends fscanf's.
void refill_image_reader(image_reader* reader) {
  const char* rest_begin = skip_space(reader->cursor, reader->end);
  const size_t rest = reader->end - rest_begin;
  reader->buffer_offset += rest_begin - reader->buffer.data();
  std::memmove(reader->buffer.data(), rest_begin, rest);
  if (rest > reader->buffer.size() / 2) reader->buffer.resize(reader->buffer.size() * 2);
  size_t filled = rest;
  while (filled < reader->buffer.size()) {
    const ssize_t got = read(reader->fd, reader->buffer.data() + filled, reader->buffer.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      reader->file_done = true;
      break;
    }
    filled += static_cast<size_t>(got);
  }
  reader->cursor = reader->buffer.data();
  reader->end = reader->buffer.data() + filled;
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

// Opens the image file without waiting for a writer (a FIFO would hold the scan thread in open)
// and takes only a regular file: a directory, a FIFO or a device counts as no file. -1 then.
int open_image_file() {
  const int fd = open(image_file_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status{};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closes the image file on every way out, an allocation that fails while reading included.
struct image_file_closer {
  int fd;
  ~image_file_closer() { close(fd); }
};

// Failed reads are listed one line each up to this many per load; the rest are counted.
constexpr int error_lines_listed = 100;

// One message of the load: on the console, or added to `held`.
void report(std::string* held, const char* text) {
  if (held != nullptr) {
    held->append(text);
  } else {
    std::fputs(text, stdout);
  }
}

void report_failed_read(std::string* held, int cell, int* failed_reads) {
  if (++*failed_reads > error_lines_listed) return;
  char text[64];
  std::snprintf(text, sizeof text, "error loop i = %i, j = %i\n", cell / image_columns, cell % image_columns);
  report(held, text);
}

void report_unlisted_failures(std::string* held, int failed_reads) {
  const int unlisted = failed_reads - error_lines_listed;
  if (unlisted <= 0) return;
  char text[80];
  std::snprintf(text, sizeof text, "error loop: %i more %s failed (not listed)\n", unlisted,
                unlisted == 1 ? "cell" : "cells");
  report(held, text);
}

// Rows are read into a small block and then written column by column: the columns lie 64 KiB
// apart, and storing every number straight into its column makes each store miss the cache.
// The block has room past its rows for the numbers of a window that runs over them.
constexpr int block_rows = 16;
constexpr int block_numbers = block_rows * image_columns;
static_assert(image_samples % block_rows == 0);
static_assert(image_read_chunk >= 4 * plain_reach);

// Writes the block's rows into the image from `first_row` on.
void store_block(int32_t* image, const int32_t* block, int first_row) {
#if defined(__SSE2__)
  // Four rows of four columns at a time, turned with unpacks: a quarter of the stores.
  for (int j = 0; j < image_columns; j += 4) {
    for (int r = 0; r < block_rows; r += 4) {
      const auto row = [&](int k) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + (r + k) * image_columns + j));
      };
      const __m128i a = row(0), b = row(1), c = row(2), d = row(3);
      const __m128i ab_low = _mm_unpacklo_epi32(a, b), ab_high = _mm_unpackhi_epi32(a, b);
      const __m128i cd_low = _mm_unpacklo_epi32(c, d), cd_high = _mm_unpackhi_epi32(c, d);
      const auto column = [&](int k, __m128i samples) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(image + (j + k) * image_samples + first_row + r), samples);
      };
      column(0, _mm_unpacklo_epi64(ab_low, cd_low));
      column(1, _mm_unpackhi_epi64(ab_low, cd_low));
      column(2, _mm_unpacklo_epi64(ab_high, cd_high));
      column(3, _mm_unpackhi_epi64(ab_high, cd_high));
    }
  }
#else
  for (int j = 0; j < image_columns; ++j) {
    int32_t* column = image + j * image_samples + first_row;
    for (int r = 0; r < block_rows; ++r) column[r] = block[r * image_columns + j];
  }
#endif
}

}  // namespace

int read_image_number(const char** cursor, const char* text_end, int32_t* value) {
  return read_number(cursor, text_end, value);
}

int read_plain_image_numbers(const char** cursor, const char* text_end, int32_t* values, int count) {
  return read_plain<true>(cursor, text_end, values, count);
}

int read_plain_image_numbers_portable(const char** cursor, const char* text_end, int32_t* values, int count) {
  return read_plain<false>(cursor, text_end, values, count);
}

emulated_image load_image(std::string* held) {
  // A file that opens has every cell written from it, so only the image without one is zeroed.
  emulated_image image(new int32_t[image_numbers]);
  const int fd = open_image_file();
  if (fd < 0) {
    std::fill_n(image.get(), image_numbers, 0);
    report(held, "can't open file...\n");
    return image;
  }
  const image_file_closer closer{fd};
  image_reader reader{fd, std::vector<char>(image_read_chunk), nullptr, nullptr, false, 0};
  reader.cursor = reader.end = reader.buffer.data();
  int32_t holder = 0;
  int failed_reads = 0;
  // Once a read meets the end of the text, or fails where it stands, every later read does the
  // same: the rest of the image is the holder (with one failure per cell in the second case).
  bool rest_is_holder = false;
  bool rest_fails = false;
  int32_t block[block_numbers + plain_room];
  int k = 0;  // numbers in the block
  for (int first_row = 0; first_row < image_samples; first_row += block_rows) {
    const int first_cell = first_row * image_columns;
    while (k < block_numbers) {
      if (rest_is_holder) {
        if (rest_fails) report_failed_read(held, first_cell + k, &failed_reads);
        block[k++] = holder;
        continue;
      }
      if (!reader.file_done && reader.end - reader.cursor < plain_reach) refill_image_reader(&reader);
      // Plain numbers the fast way; the first that is not, and those near the end of the file,
      // one by one.
      const int plain = read_plain_image_numbers(&reader.cursor, reader.end, block + k,
                                                 block_numbers + plain_room - k);
      if (plain > 0) {
        k += plain;
        holder = block[k - 1];
        continue;
      }
      const long long before = reader_position(&reader);
      const int result = read_image_file_number(&reader, &holder);
      if (result == 0) {
        report_failed_read(held, first_cell + k, &failed_reads);
        rest_fails = rest_is_holder = reader_position(&reader) == before;
      } else if (result < 0) {
        rest_is_holder = true;
      }
      block[k++] = holder;
    }
    store_block(image.get(), block, first_row);
    // Numbers read past the block belong to the next one.
    k -= block_numbers;
    std::memmove(block, block + block_numbers, k * sizeof block[0]);
  }
  report_unlisted_failures(held, failed_reads);
  return image;
}

namespace {

void run_image_load(image_load* load) {
  try {
    load->image = load_image(&load->messages);
  } catch (const std::bad_alloc&) {
    // The image stays null: the run ends as for any image it cannot have.
  }
}

}  // namespace

void begin_image_load(image_load* load) {
  try {
    load->thread = std::thread(run_image_load, load);
  } catch (const std::system_error&) {
    // No thread to be had: end_image_load reads the image on the scan thread, after the homing.
  } catch (const std::bad_alloc&) {
    // Nor the memory to start one: the same.
  }
}

emulated_image end_image_load(image_load* load) {
  if (load->thread.joinable())
    load->thread.join();
  else
    run_image_load(load);
  std::fputs(load->messages.c_str(), stdout);
  load->messages.clear();
  return std::move(load->image);
}

void abandon_image_load(image_load* load) {
  if (load->thread.joinable()) load->thread.join();
  load->image.reset();
  load->messages.clear();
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
