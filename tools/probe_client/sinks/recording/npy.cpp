/*
 * Writes and reads arrays in NumPy's .npy format through file descriptors. On the writing side a
 * file starts with a header of zero rows, rows are appended behind it, and the header is written
 * over in place whenever the row count is to be shown. On the reading side the header's text is
 * parsed strictly into a shape, the file's size then gives the rows it really holds, and single
 * rows are read by their offset. A writer whose write failed takes no more rows, but its header
 * can still be brought up to the rows that are whole.
 */
#include "sinks/recording/npy.h"

#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sinks/recording/recording_files.h"

namespace {

// A header's dictionary is a short Python literal; one larger than this is no recording's.
constexpr uint32_t header_text_max = 1 << 16;
// A row longer than this is no recording's (a line has at most 65536 elements).
constexpr uint64_t row_columns_max = uint64_t{1} << 24;

// The dictionary of a header, as NumPy writes it: {'descr': '<i2', 'fortran_order': False,
// 'shape': (24, 301), }. Keys in any order, blanks anywhere between the parts.
class header_text {
 public:
  explicit header_text(std::string text) : s_(std::move(text)) {}

  // Walks the dictionary once, key by key, and insists on each of the three keys exactly once; an
  // unknown key or text after the closing brace is refused. The shape is filled in as the keys are
  // met, so after a false return it may be half set and must not be used.
  bool read(npy_shape* shape, std::string* problem) {
    bool descr = false, order = false, dims = false;
    if (!take('{')) return fail("its header is no dictionary", problem);
    while (!peek('}')) {
      std::string key;
      if (!quoted(&key) || !take(':')) return fail("its header's dictionary is malformed", problem);
      if (key == "descr") {
        std::string d;
        if (descr || !quoted(&d)) return fail("its header's descr is malformed", problem);
        if (d == "|i1" || d == "i1") shape->type = npy_type::int8;
        else if (d == "<i2") shape->type = npy_type::int16;
        else if (d == "<f8") shape->type = npy_type::float64;
        else return fail("it holds " + d + ", not int8, little-endian int16 or float64", problem);
        descr = true;
      } else if (key == "fortran_order") {
        if (order) return fail("its header names fortran_order twice", problem);
        if (word("True")) return fail("it is in Fortran order, not C order", problem);
        if (!word("False")) return fail("its header's fortran_order is neither True nor False", problem);
        order = true;
      } else if (key == "shape") {
        if (dims || !dimensions(shape)) return fail("its header's shape is no tuple of one or two sizes", problem);
        dims = true;
      } else {
        return fail("its header has a key " + key + " that .npy does not have", problem);
      }
      // A comma must follow each entry unless the brace closes the dictionary, so both the
      // trailing comma NumPy writes and its absence are accepted.
      if (!take(',') && !peek('}')) return fail("its header's dictionary is malformed", problem);
    }
    take('}');
    blanks();
    if (at_ != s_.size()) return fail("its header goes on after the dictionary", problem);
    if (!descr || !order || !dims) return fail("its header lacks descr, fortran_order or shape", problem);
    return true;
  }

 private:
  static bool fail(const std::string& why, std::string* problem) {
    *problem = why;
    return false;
  }
  void blanks() {
    while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
  }
  // Skips blanks before looking, which is why the callers never deal with them; at the end of the
  // text it is false for every character.
  bool peek(char c) {
    blanks();
    return at_ < s_.size() && s_[at_] == c;
  }
  bool take(char c) {
    if (!peek(c)) return false;
    ++at_;
    return true;
  }
  bool word(const std::string& w) {
    blanks();
    if (s_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool quoted(std::string* out) {
    blanks();
    if (at_ >= s_.size() || (s_[at_] != '\'' && s_[at_] != '"')) return false;
    const char q = s_[at_];
    // The string ends at the next quote of the same kind; backslash escapes are not interpreted.
    const size_t end = s_.find(q, at_ + 1);
    if (end == std::string::npos) return false;
    *out = s_.substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    return true;
  }
  bool size(uint64_t* n) {
    blanks();
    // from_chars takes no sign for an unsigned number and reports one beyond 64 bits as an error,
    // so neither a negative nor a wrapped size gets through.
    const auto [end, problem] = std::from_chars(s_.data() + at_, s_.data() + s_.size(), *n);
    if (problem != std::errc() || end == s_.data() + at_) return false;
    at_ = static_cast<size_t>(end - s_.data());
    return true;
  }
  // Reads a tuple of one or two sizes: "(24, 301)" gives 24 rows of 301 columns, "(24,)" gives 24
  // rows and columns 0, the mark of a 1-D array. An empty tuple or a third size is refused.
  bool dimensions(npy_shape* shape) {
    std::vector<uint64_t> d;
    if (!take('(')) return false;
    while (!peek(')')) {
      uint64_t n = 0;
      if (d.size() == 2 || !size(&n)) return false;
      d.push_back(n);
      if (!take(',') && !peek(')')) return false;
    }
    take(')');
    if (d.empty()) return false;
    shape->rows = d[0];
    // Kept apart from columns because a 2-D header may itself claim 0 columns, which npy_open_read
    // refuses.
    shape->two_d = d.size() == 2;
    shape->columns = shape->two_d ? d[1] : 0;
    return true;
  }

  std::string s_;
  size_t at_ = 0;
};

// A 1-D array (columns 0) counts as one element per row: int16 with 301 columns gives 602 bytes,
// 1-D float64 gives 8. The result is not 0 for either, so npy_open_read can divide by it.
uint64_t row_bytes_of(npy_type type, uint64_t columns) {
  return npy_item_bytes(type) * (columns == 0 ? 1 : columns);
}

}  // namespace

namespace {

struct type_names {
  size_t bytes;
  const char* descr;
  const char* name;
};

type_names names_of(npy_type type) {
  switch (type) {
    case npy_type::int8: return {1, "|i1", "int8"};
    case npy_type::int16: return {2, "<i2", "int16"};
    case npy_type::float64: return {8, "<f8", "float64"};
  }
  return {1, "", ""};
}

}  // namespace

size_t npy_item_bytes(npy_type type) { return names_of(type).bytes; }
const char* npy_descr(npy_type type) { return names_of(type).descr; }
const char* npy_type_name(npy_type type) { return names_of(type).name; }

// The parts add up to npy_header_size: 8 bytes of magic and version, 2 of length, 117 of
// dictionary padded with blanks, and the newline, 128 in all. Even two sizes of 20 digits make a
// dictionary of only 97 characters, so the resize pads and does not cut.
std::string npy_header(npy_type type, uint64_t rows, uint64_t columns) {
  const std::string shape = columns == 0 ? std::to_string(rows) + "," : std::to_string(rows) + ", " + std::to_string(columns);
  std::string dict = std::string("{'descr': '") + npy_descr(type) + "', 'fortran_order': False, 'shape': (" + shape + "), }";
  // Magic, version 1.0, then the little-endian length of the dictionary text that follows.
  std::string header("\x93NUMPY\x01\x00", 8);
  const size_t text_length = npy_header_size - 10;
  header += static_cast<char>(text_length & 0xFF);
  header += static_cast<char>(text_length >> 8);
  dict.resize(text_length - 1, ' ');
  return header + dict + '\n';
}

// True means only that the file was created: if writing its header then failed, the writer is
// returned with `failed` and `error` set, so a caller has to look at both.
bool npy_create(npy_writer* w, int dir, const std::string& name, npy_type type, uint64_t columns) {
  *w = npy_writer{};
  w->type = type;
  w->columns = columns;
  w->file = file_create(dir, name);
  if (!w->file) return false;
  const std::string header = npy_header(type, 0, columns);
  if (!write_all(w->file.get(), header.data(), header.size())) {
    w->failed = true;
    w->error = errno;
  }
  return true;
}

// Writes at the descriptor's own position, which npy_show_rows leaves alone by using pwrite64.
// `rows` must hold count times the row size in bytes.
void npy_append(npy_writer* w, const void* rows, uint64_t count) {
  if (w->failed || count == 0) return;
  const uint64_t row_bytes = row_bytes_of(w->type, w->columns);
  if (write_all(w->file.get(), rows, count * row_bytes)) {
    w->rows += count;
    return;
  }
  w->failed = true;
  // Saved before the truncation below, which may change errno. With 3 whole rows of 602 bytes the
  // file is cut back to 128 + 1806 = 1934 bytes.
  w->error = errno;
  // The file ends with the last whole row, so that what it holds matches a header that counts it.
  const auto end = static_cast<off64_t>(npy_header_size + w->rows * row_bytes);
  [[maybe_unused]] const int cut = ftruncate64(w->file.get(), end);
  lseek64(w->file.get(), end, SEEK_SET);
}

// Works after a failed append too, since `rows` counts whole rows only; the first error is the one
// kept.
bool npy_show_rows(npy_writer* w) {
  if (!w->file) return false;
  const std::string header = npy_header(w->type, w->rows, w->columns);
  if (pwrite64(w->file.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    if (!w->failed) w->error = errno;
    w->failed = true;
    return false;
  }
  w->shown = w->rows;
  return true;
}

// False also when an earlier append failed, or when the file is not open, as after a first close.
bool npy_close(npy_writer* w, bool sync) {
  if (!w->file) return false;
  npy_show_rows(w);
  if (sync && fsync(w->file.get()) != 0) w->failed = true;
  // release() gives up the descriptor before it is closed, so the writer's destructor does not
  // close it a second time.
  if (close(w->file.release()) != 0) w->failed = true;
  return !w->failed;
}

// Reads with pread64, so the descriptor's position stays where it was. Version 1 has a 2-byte
// length and its text at 10, versions 2 and 3 a 4-byte length and text at 12: length bytes 118 and
// 0 in version 1 put the data at 128.
bool npy_read_header(int fd, npy_shape* shape, std::string* problem) {
  uint8_t start[12] = {};
  const ssize_t got = pread64(fd, start, sizeof start, 0);
  if (got < 10 || std::string(reinterpret_cast<const char*>(start), 6) != "\x93NUMPY") {
    *problem = "it is no .npy file (its first bytes are not NumPy's)";
    return false;
  }
  const int major = start[6];
  if (major < 1 || major > 3) {
    *problem = "it is .npy version " + std::to_string(major) + ", which this tool does not read";
    return false;
  }
  const uint32_t length = major == 1 ? start[8] | (start[9] << 8)
                                     : start[8] | (start[9] << 8) | (start[10] << 16) | (uint32_t{start[11]} << 24);
  const uint64_t offset = major == 1 ? 10 : 12;
  // Checked before the text is allocated, so a false length cannot ask for up to 4 GiB.
  if (length > header_text_max) {
    *problem = "its header claims " + std::to_string(length) + " bytes, more than a .npy header holds";
    return false;
  }
  std::string text(length, '\0');
  if (pread64(fd, text.data(), length, static_cast<off64_t>(offset)) != static_cast<ssize_t>(length)) {
    *problem = "it is no .npy file (it ends inside its header)";
    return false;
  }
  if (!header_text(text).read(shape, problem)) return false;
  shape->data_offset = offset + length;
  return true;
}

bool npy_open_read(npy_reader* r, int dir, const std::string& name, std::string* problem) {
  *r = npy_reader{};
  r->file = file_open_regular(dir, name, O_RDONLY);
  if (!r->file) {
    *problem = errno == ENOENT ? "it is missing"
               : errno == ELOOP ? "it is a symbolic link (a recording's files are never reached through one)"
               : errno == EINVAL ? "it is not a regular file"
                                 : std::string("it cannot be opened: ") + std::strerror(errno);
    return false;
  }
  if (!npy_read_header(r->file.get(), &r->shape, problem)) return false;
  // The upper limit also keeps the row size small: 2^24 elements of 8 bytes are 2^27 bytes, far
  // from overflowing.
  if (r->shape.two_d && (r->shape.columns == 0 || r->shape.columns > row_columns_max)) {
    *problem = "its rows of " + std::to_string(r->shape.columns) + " elements are no recording's";
    return false;
  }
  struct stat64 st {};
  if (fstat64(r->file.get(), &st) != 0) {
    *problem = std::string("it cannot be measured: ") + std::strerror(errno);
    return false;
  }
  r->row_bytes = row_bytes_of(r->shape.type, r->shape.columns);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A file shorter than its header's end counts as no data rather than wrapping around. With rows
  // of 602 bytes, 1500 bytes of data make 2 whole rows and 296 torn bytes.
  const uint64_t data = size > r->shape.data_offset ? size - r->shape.data_offset : 0;
  r->file_rows = data / r->row_bytes;
  r->torn_bytes = data % r->row_bytes;
  return true;
}

bool npy_read_row(const npy_reader& r, uint64_t k, void* out) {
  return npy_read_row_start(r, k, static_cast<size_t>(r.row_bytes), out);
}

// Needs k below the measured file_rows, which also keeps the offset within the size the file had
// when opened. It goes on after short or interrupted reads; reaching the end early, when the file
// has shrunk since, gives false.
bool npy_read_row_start(const npy_reader& r, uint64_t k, size_t bytes, void* out) {
  if (k >= r.file_rows || bytes > r.row_bytes) return false;
  auto* into = static_cast<uint8_t*>(out);
  uint64_t done = 0;
  const uint64_t at = r.shape.data_offset + k * r.row_bytes;
  while (done < bytes) {
    const ssize_t n = pread64(r.file.get(), into + done, bytes - done, static_cast<off64_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}
