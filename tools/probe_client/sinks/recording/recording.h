#pragma once

// A recording directory, as `scan --out` and the live page's record button write it: lines.npy
// (the frames of port 7539 in the order received), bmode.png (the last complete sweep),
// meta.json (settings, times, losses) and bmode.dcm (every sweep, for DICOM viewers and archives).
// It is a sink of the receive pipeline.

#include <array>
#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "receive/client_sweep.h"
#include "sinks/recording/npy.h"
#include "receive/receive_pipeline.h"
#include "sinks/dicom/bmode_dicom.h"

class dicom_worker;

struct recording_options {
  std::string dir;
  float range_db = 50.0f;
  int height = 600;
  // Frames at this place of the sweep order and beyond are not kept (0: no limit).
  uint64_t place_limit = 0;
  dicom_identity dicom{};
  // Makes bmode.dcm off the caller's thread; without one, finish() makes it.
  dicom_worker* worker = nullptr;
};

// How the run went while the recording took its frames, for meta.json.
struct recording_summary {
  std::string host;
  std::string start_time, stop_time;
  std::string stopped_by;
  std::array<port_counts, 2> counts;
  uint64_t places_passed = 0;  // port 7539's next place in the sweep order
  nlohmann::json sweeps_requested, seconds_requested;
  nlohmann::json igtl;  // the OpenIGTLink server's counts (igtl_json), null when it is off
};

class recording : public line_sink {
 public:
  // Creates the directory and its lines.npy for the frames of this run. `counts` are the ports'
  // counts so far and `first_place` the next place of port 7539, so that meta.json tells what
  // happened while it recorded; nullptr with the reason.
  static std::unique_ptr<recording> open(const recording_options& options, const run_info& info,
                                         const std::array<port_counts, 2>& counts, uint64_t first_place,
                                         std::string* error);
  ~recording() override;

  void take_line(const line_event& event) override;
  // Frames of the bmode.dcm that finish() wrote itself (0 with a worker, or when it failed).
  uint64_t dicom_frames() const { return dicom_frames_; }
  // Frames from now on are counted (lines_after_stop), not kept.
  void end_intake() { intake_ = false; }
  // The place limit has been reached: every wanted frame is in.
  bool full() const { return full_; }
  // A write of lines.npy failed (a full disk): the recording takes no more frames.
  bool failed() const { return npy_.failed; }
  // "writing DIR/lines.npy failed: No space left on device", for people.
  std::string failure() const;
  uint64_t rows() const { return npy_.rows; }
  const std::string& dir() const { return options_.dir; }
  // Whole sweeps the recording spans, once finished.
  uint64_t sweeps_complete() const { return sweeps_complete_; }

  // Writes the final shape of lines.npy, bmode.png, meta.json and bmode.dcm (or hands bmode.dcm
  // to the options' worker), printing what failed; 0 when all was written, 1 otherwise.
  int finish(const recording_summary& summary);

 private:
  recording(const recording_options& options, const run_info& info);
  // Makes bmode.dcm of the sweeps from `first_whole_sweep` to `shown_sweep`, the one bmode.png shows.
  int write_dicom(const recording_summary& summary, uint64_t first_whole_sweep, uint64_t shown_sweep);

  recording_options options_;
  run_info info_;
  npy_writer npy_;
  std::string npy_path_;
  sweep_store store_;
  std::vector<float> samples_;
  std::array<port_counts, 2> counts_at_open_{};
  uint64_t first_place_ = 0;
  bool intake_ = true;
  bool full_ = false;
  bool finished_ = false;
  std::optional<uint64_t> stop_place_;
  uint64_t after_stop_ = 0;
  uint64_t sweeps_complete_ = 0;
  // For bmode.dcm: where each row of lines.npy lies in the sweep order, and when the sweeps came.
  std::vector<uint64_t> row_places_;
  std::map<uint64_t, sweep_times> sweep_times_;
  std::chrono::system_clock::time_point utc_at_open_ = std::chrono::system_clock::now();
  steady::time_point steady_at_open_ = steady::now();
  uint64_t dicom_frames_ = 0;
};

nlohmann::json settings_json(const probe_settings& s);
nlohmann::json port_json(const port_counts& c);
