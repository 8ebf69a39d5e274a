#pragma once

// A small writer of NumPy's .npy format (version 1.0): a 2-D C-order array of int8 or
// little-endian int16 whose number of rows is known only when the recording ends.

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/unique_fd.h"

// The header is padded to a fixed size so that the final shape can be written over it in place.
constexpr size_t npy_header_size = 128;

struct npy_writer {
  unique_file file;  // closed with the writer if npy_close never ran
  bool sixteen_bit = false;
  uint64_t columns = 0;
  uint64_t rows = 0;  // rows wholly in the file
  bool failed = false;
  int error = 0;  // errno of the first write that failed
};

// The header bytes for an array of that type and shape, npy_header_size long.
std::string npy_header(bool sixteen_bit, uint64_t rows, uint64_t columns);
// Creates the file with an empty array of `columns` columns; false if it cannot be created.
bool npy_open(npy_writer* w, const std::string& path, bool sixteen_bit, uint64_t columns);
// Appends one row of `columns` elements, as they lie on the wire (int16 little-endian). Rows go to
// the file as they come (no buffer), so a write that fails (a full disk) is seen at once: the part
// of the row that went is cut off again, and no further row is written.
void npy_append(npy_writer* w, const uint8_t* row);
// Writes the final shape and closes the file; false if any write failed.
bool npy_close(npy_writer* w);
