#pragma once

// Reads a recording directory as `scan --out` and the page's Record write it: finished, cut off
// by a crash or a kill (state "recording" in meta.json), or made by a probe_client from before
// times.npy and "state" (its times then derived, and said so). `probe_client finish`, the Python
// package and the replay read recordings through it.
//
// Everything in the directory is taken as hostile: meta.json is read with a size and a nesting
// bound, and every field used is checked for its type and range; a missing or wrong one gives a
// message that names it, never an exception or a crash. lines.npy's header is measured against
// the file's size: the reader offers every whole row the file holds (after a kill the header may
// count fewer; the rows written after it are whole and offered), never a torn last row. No file
// is reached through a symbolic link, and a FIFO or device in a file's place is refused at once.
// Rows and times are read where they lie (pread): a recording of any size costs a few pages.
//
//   std::string error;
//   auto rec = recording_reader::open("first-image", &error);
//   if (!rec) { fail(error); return 1; }
//   std::vector<uint8_t> row(rec->row_bytes());
//   for (uint64_t k = 0; k < rec->rows(); ++k)
//     if (rec->row(k, row.data())) take(row, rec->time(k));   // time: nullopt when not known

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unique_fd.h"
#include "receive/receive_pipeline.h"
#include "sinks/dicom/bmode_dicom.h"
#include "sinks/recording/npy.h"

// meta.json larger than this is no recording's.
constexpr uint64_t recording_meta_max_bytes = 16 << 20;
// Nesting beyond this is no recording's meta.json.
constexpr int recording_meta_max_depth = 16;

enum class recording_times {
  recorded,  // times.npy: each row's arrival, as the tool measured it
  derived,   // no times.npy (an older recording): spread evenly from start_time to stop_time
  none,      // neither: no time is known
};

class recording_reader {
 public:
  // Opens DIR; nullopt with a message naming what is missing or wrong ("first-image/meta.json:
  // settings.raw.number_of_line is 300, not a byte").
  static std::optional<recording_reader> open(const std::string& dir, std::string* error);

  const std::string& dir() const { return dir_path_; }
  // The directory's descriptor: what is written into it is written relative to it.
  int dir_fd() const { return dir_.get(); }
  // meta.json as it stands (its used fields checked; others as they are).
  const nlohmann::json& meta() const { return meta_; }
  // The firmware's settings of the run, and what the receive pipeline makes of them.
  const probe_settings& settings() const { return info_.settings; }
  const run_info& info() const { return info_; }
  // Ended in order: "state": "finished", or an older recording whose stopped_by is not the
  // placeholder of one still recording.
  bool finished() const { return finished_; }
  // Finished but for bmode.dcm, which the tool was still making when it ended.
  bool dicom_pending() const { return dicom_pending_; }
  // An older recording: no "state" in meta.json.
  bool legacy() const { return legacy_; }
  // meta.json's stopped_by: empty while it records (or was cut off while it did).
  const std::string& stopped_by() const { return stopped_by_; }
  // Where its first row lies in the run's sweep order (a page's recording begins mid-run).
  uint64_t first_place() const { return first_place_; }
  // Per port (0: 7539, 1: 7540), the counts of meta.json: the last it wrote, for one cut off.
  const std::array<port_counts, 2>& ports() const { return ports_; }

  // Who and what bmode.dcm is of, as meta.json records it (each text checked as the command
  // line checks it); nullopt for an older recording, which recorded none.
  const std::optional<dicom_identity>& dicom() const { return dicom_; }
  // How its pictures are drawn (--range-db, --height), as meta.json records it; nullopt for an
  // older recording.
  const std::optional<bmode_options>& picture() const { return picture_; }

  // Rows offered: every whole row of lines.npy.
  uint64_t rows() const { return lines_.file_rows; }
  // What lines.npy's header counts (fewer than rows() after a kill, more if the file was cut).
  uint64_t header_rows() const { return lines_.shape.rows; }
  // Bytes of a row begun and not ended, after the whole ones: never offered.
  uint64_t torn_bytes() const { return lines_.torn_bytes; }
  // A row's bytes: the frame as it came, N + 1 elements of 1 or 2 bytes (little-endian).
  size_t row_bytes() const { return static_cast<size_t>(lines_.row_bytes); }
  // Row k (k < rows()) into `out` (row_bytes() long); false when it cannot be read.
  bool row(uint64_t k, uint8_t* out) const;
  // Row k's line number (its element 0) alone, for placing it without reading its samples;
  // nullopt when it cannot be read.
  std::optional<int> row_line(uint64_t k) const;

  recording_times times() const { return times_kind_; }
  // Rows whose time is known: all for derived times, those times.npy holds for recorded ones.
  uint64_t timed_rows() const;
  // Row k's arrival in seconds after time_zero_ms(); nullopt when not known.
  std::optional<double> time(uint64_t k) const;
  // The moment the times count from, in ms since 1970 (UTC): meta.json's time_zero (or, for
  // derived times, its start_time).
  std::optional<double> time_zero_ms() const { return time_zero_ms_; }

  // What the reader made of the directory, for people: "lines.npy's header counts 120 rows; the
  // file holds 131 whole ones, all offered", "no times.npy: ...".
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  recording_reader() = default;
  bool read_meta(std::string* error);
  bool read_lines(std::string* error);
  bool read_times(std::string* error);

  std::string dir_path_;
  unique_fd dir_;
  nlohmann::json meta_;
  run_info info_;
  bool finished_ = false;
  bool legacy_ = false;
  bool dicom_pending_ = false;
  std::string stopped_by_;
  uint64_t first_place_ = 0;
  std::array<port_counts, 2> ports_{};
  std::optional<dicom_identity> dicom_;
  std::optional<bmode_options> picture_;
  npy_reader lines_;
  npy_reader times_file_;
  recording_times times_kind_ = recording_times::none;
  std::optional<double> time_zero_ms_;
  double derived_span_s_ = 0;
  std::vector<std::string> notes_;
};
