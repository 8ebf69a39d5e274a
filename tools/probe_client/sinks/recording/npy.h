#pragma once

// NumPy's .npy format (version 1.0) for a recording: a C-order array of int8, little-endian
// int16 or float64, 2-D (rows x columns) or 1-D (rows), whose rows are appended as they come.
// The header has a fixed size, so the shape is written over it in place as rows are added: the
// rows go to the file first and the shape after, so the header never counts a row the file lacks.
// The reader takes any file as hostile: its header is checked, and measured against its size.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/unique_fd.h"

constexpr size_t npy_header_size = 128;

enum class npy_type { int8, int16, float64 };
size_t npy_item_bytes(npy_type type);
// "|i1", "<i2", "<f8"; and the names meta.json gives them: "int8", "int16", "float64".
const char* npy_descr(npy_type type);
const char* npy_type_name(npy_type type);

struct npy_writer {
  unique_fd file;     // closed with the writer if npy_close never ran
  npy_type type = npy_type::int16;
  uint64_t columns = 0;  // 0: a 1-D array
  uint64_t rows = 0;     // rows wholly in the file
  uint64_t shown = 0;    // rows the header counts
  bool failed = false;
  int error = 0;  // errno of the first write that failed
};

// The header bytes for an array of that type and shape (columns 0: 1-D), npy_header_size long.
std::string npy_header(npy_type type, uint64_t rows, uint64_t columns);
// Creates NAME new in the directory `dir` (no file or link of that name may be there) with an
// empty array; false with errno set.
bool npy_create(npy_writer* w, int dir, const std::string& name, npy_type type, uint64_t columns);
// Appends `count` rows in one write, as they lie on the wire (little-endian). A write that fails
// (a full disk) is seen at once: what went of it is cut off again, and nothing more is written.
void npy_append(npy_writer* w, const void* rows, uint64_t count = 1);
// Writes the header with the rows the file holds now; false if that write failed.
bool npy_show_rows(npy_writer* w);
// Writes the final shape and closes the file (with `sync`, flushed to the disk first); false if
// any write failed.
bool npy_close(npy_writer* w, bool sync = false);

// What a .npy file's header says.
struct npy_shape {
  npy_type type = npy_type::int8;
  uint64_t rows = 0;
  uint64_t columns = 0;  // 0: 1-D
  bool two_d = false;
  uint64_t data_offset = 0;
};

struct npy_reader {
  unique_fd file;
  npy_shape shape;
  uint64_t row_bytes = 0;
  uint64_t file_rows = 0;   // whole rows the file holds after its header, whatever the header says
  uint64_t torn_bytes = 0;  // bytes of a row begun and not ended, after the whole ones
};

// Reads the header of an open .npy file; false with what is wrong with it, for people.
bool npy_read_header(int fd, npy_shape* shape, std::string* problem);
// Opens NAME in `dir` (a regular file, no link), reads its header and measures the file; false
// with what is wrong.
bool npy_open_read(npy_reader* r, int dir, const std::string& name, std::string* problem);
// Row k's bytes (row_bytes of them, k below file_rows), read where they lie; false on a short read.
bool npy_read_row(const npy_reader& r, uint64_t k, void* out);
// The first `bytes` of row k (at most row_bytes), where they lie; false on a short read.
bool npy_read_row_start(const npy_reader& r, uint64_t k, size_t bytes, void* out);
