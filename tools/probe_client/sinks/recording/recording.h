#pragma once

// A recording directory, as `scan --out` and the live page's record button write it: lines.npy
// (the frames of port 7539 in the order received), times.npy (each row's arrival), meta.json
// (settings, times, losses, and whether it is still recording), bmode.png (the last complete
// sweep) and bmode.dcm (every sweep, for DICOM viewers and archives). It is a sink of the
// receive pipeline.
//
// What is on disk reads as a recording at every instant, a kill included: the rows go to
// lines.npy as they come, and each time a sweep completes their times go to times.npy and both
// headers are brought up to the rows written (times.npy's first); meta.json is replaced whole
// (a temporary file and a rename), with "state": "recording" and the counts so far, at most
// about once a second. `probe_client finish` (recording_finish.h) ends what a crash left.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "receive/client_sweep.h"
#include "receive/receive_pipeline.h"
#include "sinks/dicom/bmode_dicom.h"
#include "sinks/recording/npy.h"
#include "sinks/recording/recording_files.h"

class dicom_worker;

// An in-progress meta.json is replaced at most this often (and only when a sweep completes).
constexpr int meta_refresh_ms = 1000;

// A moment on both clocks: where a recording's times count from.
struct recording_zero {
  steady::time_point on_steady;
  std::chrono::system_clock::time_point utc;
};

struct recording_options {
  std::string dir;  // where it is, for messages and meta.json
  std::string host;
  float range_db = 50.0f;
  int height = 600;
  // Frames at this place of the sweep order and beyond are not kept (0: no limit).
  uint64_t place_limit = 0;
  nlohmann::json sweeps_requested, seconds_requested;  // what `scan` asked for, null otherwise
  dicom_identity dicom{};
  // Makes bmode.dcm (and then the final meta.json) off the caller's thread; without one,
  // finish() makes it.
  dicom_worker* worker = nullptr;
  // Where times.npy counts from, when not the moment the recording opens: a cut of a replayed
  // recording keeps the times its rows had.
  std::optional<recording_zero> zero;
  // What it was made from, for meta.json's made_from (null for a scan's and the page's recordings).
  nlohmann::json made_from;
};

// How the run stands: a source the recording asks for its counts, at its start and as it goes.
using progress_source = std::function<run_progress()>;

// How the run went while the recording took its frames, for meta.json.
struct recording_summary {
  std::string start_time, stop_time;  // empty start: when the recording opened
  std::string stopped_by;
  run_progress progress;  // the run's counts at the end
  nlohmann::json igtl;    // the OpenIGTLink server's counts (igtl_json), null when it is off
};

class recording : public line_sink {
 public:
  // Takes the directory `dir` (made or checked empty by the caller: dir_claim_for_recording,
  // dir_make_fresh) and creates its lines.npy, times.npy and meta.json for the frames of this
  // run from now on. `progress` tells how the run stands, so that meta.json counts only what
  // happened while it recorded. nullptr with the reason.
  static std::unique_ptr<recording> open(unique_fd dir, const recording_options& options, const run_info& info,
                                         progress_source progress, std::string* error);
  ~recording() override;

  void take_line(const line_event& event) override;
  // Frames of the bmode.dcm that finish() wrote itself (0 with a worker, or when it failed).
  uint64_t dicom_frames() const { return dicom_frames_; }
  // Frames from now on are counted (lines_after_stop), not kept, and no sweep is counted after them.
  void end_intake();
  // The place limit has been reached: every wanted frame is in.
  bool full() const { return full_; }
  // A write of lines.npy failed (a full disk): the recording takes no more frames.
  bool failed() const { return npy_.failed || times_.failed; }
  // "writing DIR/lines.npy failed: No space left on device", for people.
  std::string failure() const;
  uint64_t rows() const { return npy_.rows; }
  const std::string& dir() const { return options_.dir; }
  // Whole sweeps the recording spans so far.
  uint64_t sweeps_complete() const;
  // The moment times.npy counts from, on the steady clock and in ms since 1970 (UTC, whole ms).
  steady::time_point steady_zero() const { return steady_at_open_; }
  double utc_zero_ms() const {
    return std::chrono::duration<double, std::milli>(utc_at_open_.time_since_epoch()).count();
  }

  // Writes the final shapes, bmode.png, bmode.dcm and the finished meta.json (or hands the last
  // two to the options' worker), printing what failed; 0 when all was written, 1 otherwise.
  int finish(const recording_summary& summary);

 private:
  recording(const recording_options& options, const run_info& info);
  // A sweep completed: its times and both headers to disk, and meta.json when it is due.
  void sweep_done();
  void write_times();
  nlohmann::json meta_now(const run_progress& progress) const;
  bool write_meta(const nlohmann::json& meta);

  recording_options options_;
  run_info info_;
  shared_dir dir_;
  progress_source progress_;
  npy_writer npy_;
  npy_writer times_;
  std::vector<double> pending_times_;  // of rows written to lines.npy, not yet to times.npy
  sweep_store store_;
  std::vector<float> samples_;
  run_progress at_open_;
  std::array<uint64_t, 2> early_fills_{};  // late frames that filled a place from before the recording
  uint64_t first_place_ = 0;
  uint64_t passed_ = 0;  // one past the furthest place taken on 7539
  uint64_t flushed_sweeps_ = 0;  // sweeps of the run whose completion reached the disk
  bool intake_ = true;
  bool full_ = false;
  bool finished_ = false;
  std::optional<uint64_t> stop_place_;
  uint64_t after_stop_ = 0;
  // For bmode.dcm: where each row of lines.npy lies in the sweep order, and when the sweeps came.
  std::vector<uint64_t> row_places_;
  std::map<uint64_t, sweep_times> sweep_times_;
  std::chrono::system_clock::time_point utc_at_open_;
  steady::time_point steady_at_open_;
  steady::time_point meta_written_at_;
  uint64_t dicom_frames_ = 0;
};

nlohmann::json settings_json(const probe_settings& s);
nlohmann::json port_json(const port_counts& c);
// The counts of a span of a run: those at its end less those at its start; `early_fills` are
// late frames in it that filled places lost before it began (they count as out of order, and
// take nothing off its losses).
port_counts span_counts(const port_counts& end, const port_counts& start, uint64_t early_fills);

// What the end of a recording makes of its rows, whether it ends in order or is finished afterwards.
struct recording_ending {
  shared_dir dir;
  std::string path;
  run_info info;
  bmode_options picture;
  const sweep_store* store = nullptr;
  std::vector<uint64_t> row_places;
  std::map<uint64_t, sweep_times> times;
  uint64_t first_whole_sweep = 0;
  std::string start_time, stop_time;
  dicom_identity identity;
  dicom_worker* worker = nullptr;
  nlohmann::json meta;  // meta.json but its "bmode" and "bmode_dcm"
};
// Writes bmode.png of the store's last complete sweep, then bmode.dcm of every whole sweep up to
// it, then meta.json (state finished) saying what became of both: the last two through the
// worker when there is one. Prints what failed; 0 when all was written, 1 otherwise.
int recording_write_end(recording_ending ending, uint64_t* dicom_frames);
