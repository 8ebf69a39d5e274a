#include "sinks/recording/npy.h"

#include <cerrno>

#include <unistd.h>

std::string npy_header(bool sixteen_bit, uint64_t rows, uint64_t columns) {
  std::string dict = std::string("{'descr': '") + (sixteen_bit ? "<i2" : "|i1") +
                     "', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                     std::to_string(columns) + "), }";
  // Magic, version 1.0, then the little-endian length of the dictionary text that follows.
  std::string header("\x93NUMPY\x01\x00", 8);
  const size_t text_length = npy_header_size - 10;
  header += static_cast<char>(text_length & 0xFF);
  header += static_cast<char>(text_length >> 8);
  dict.resize(text_length - 1, ' ');
  return header + dict + '\n';
}

bool npy_open(npy_writer* w, const std::string& path, bool sixteen_bit, uint64_t columns) {
  *w = npy_writer{};
  w->file.reset(std::fopen(path.c_str(), "wb"));
  if (w->file == nullptr) return false;
  std::setvbuf(w->file.get(), nullptr, _IONBF, 0);
  w->sixteen_bit = sixteen_bit;
  w->columns = columns;
  const std::string header = npy_header(sixteen_bit, 0, columns);
  if (std::fwrite(header.data(), 1, header.size(), w->file.get()) != header.size()) {
    w->failed = true;
    w->error = errno;
  }
  return true;
}

void npy_append(npy_writer* w, const uint8_t* row) {
  if (w->failed) return;
  const size_t bytes = w->columns * (w->sixteen_bit ? 2 : 1);
  if (std::fwrite(row, 1, bytes, w->file.get()) == bytes) {
    ++w->rows;
    return;
  }
  w->failed = true;
  w->error = errno;
  // The file ends with the last whole row, so that its header's shape tells what it holds.
  [[maybe_unused]] const int cut = ftruncate(fileno(w->file.get()), static_cast<off_t>(npy_header_size + w->rows * bytes));
  std::fseek(w->file.get(), 0, SEEK_END);
}

bool npy_close(npy_writer* w) {
  if (w->file == nullptr) return false;
  const std::string header = npy_header(w->sixteen_bit, w->rows, w->columns);
  if (std::fseek(w->file.get(), 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), w->file.get()) != header.size())
    w->failed = true;
  if (std::fclose(w->file.release()) != 0) w->failed = true;
  return !w->failed;
}
