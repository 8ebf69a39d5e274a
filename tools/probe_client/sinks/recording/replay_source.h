#pragma once

// A recording played again as a source of the receive pipeline, beside the stream receivers: its
// rows (the frames of port 7539 as they came) go through a sweep tracker of their own, from the
// place the recording began, and on to the sinks as the receivers hand frames on. A sink makes of
// them what it made live: a place passed over is told as lost, a late frame fills its place.
//
// Rows are read from lines.npy as they are played (the reader's pread): a recording of any size
// costs a row's buffer. An index of where each sweep's rows begin, with the tracker as it stood
// there, lets a replay begin at any sweep without playing the rows before it; it is made from the
// rows' line numbers alone, a slice at a time (index_more), so that a replay starts at once
// whatever the recording's size.
//
//   auto source = replay_source::open("first-image", &error);   // nullopt: error says why
//   while (!source->at_end()) source->play_row(sinks, steady::now());

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/client_clock.h"
#include "receive/client_sweep.h"
#include "receive/receive_pipeline.h"
#include "sinks/recording/recording_reader.h"

// Where a sweep's rows begin: the first row placed in it or beyond, and the tracker as it stood
// before that row (its gaps kept as a plain list: most marks have none).
struct replay_mark {
  uint64_t row = 0;
  uint64_t next = 0;
  std::vector<uint64_t> missing;
  uint64_t received = 0, lost = 0, out_of_order = 0, bad = 0;
};

// Rows whose time did not reach the disk (the end of an interrupted recording), or that has none,
// come this far apart when nothing better is known.
constexpr double replay_nominal_period_s = 1e-3;
// The sweeps a run numbers on the page (its records carry them in 32 bits).
constexpr uint64_t replay_max_sweep = UINT32_MAX;

class replay_source {
 public:
  // Opens the recording in DIR for a replay; nullopt with what is missing or wrong: anything the
  // reader refuses, a recording of an older probe_client (no times.npy), a lines.npy cut short
  // after it was written (its header counts rows it lacks) or without a whole row.
  static std::optional<replay_source> open(const std::string& dir, std::string* error);

  const recording_reader& recording() const { return rec_; }
  const run_info& info() const { return info_; }
  // The run's number for the sinks (run_info::id); each new run of the replay takes a new one.
  void set_run_id(uint32_t id) { info_.id = id; }
  uint64_t rows() const { return rec_.rows(); }

  // ---- the index ----
  // The first sweep (first_place / L) and the sweeps indexed so far, from it on.
  uint64_t first_sweep() const { return first_sweep_; }
  uint64_t last_indexed_sweep() const { return first_sweep_ + marks_.size() - 1; }
  bool index_complete() const { return index_row_ >= rows(); }
  // Places up to `rows` more rows by their line numbers; the rows placed.
  uint64_t index_more(uint64_t rows);
  // Indexes until `sweep` is known or the rows end; false if it never comes.
  bool index_to(uint64_t sweep);
  // Takes the index another source of the same recording has made so far.
  void adopt_index(const replay_source& other);
  // The first row of `sweep` (indexed) and one past its last: the next sweep's first row, or rows()
  // when the recording ends in it (it may then still be indexed further).
  uint64_t sweep_begin(uint64_t sweep) const { return marks_[sweep - first_sweep_].row; }
  uint64_t sweep_end(uint64_t sweep);

  // ---- playing ----
  uint64_t next_row() const { return next_row_; }
  bool at_end() const { return next_row_ >= end_row_; }
  // The tracker as it stands: the counts of the rows played since the last seek, as if played from
  // the recording's start.
  const line_tracker& tracker() const { return tracker_; }
  // The sweep of the furthest place played since the last seek.
  std::optional<uint64_t> shown_sweep() const { return furthest_ ? std::optional<uint64_t>(*furthest_ / lines()) : std::nullopt; }
  // The next row is the first of `sweep` (indexed), the tracker as it stood before it.
  void seek(uint64_t sweep);
  // Plays the next row into the sinks, arriving at `arrival`: the places it passed over are told
  // lost (but for those told already), then the row is taken. False at the end, or when the row
  // cannot be read (the file changed under the replay).
  bool play_row(const std::vector<line_sink*>& sinks, steady::time_point arrival);
  // Tells the sinks that the places from the tracker's next up to `place` (not included) are lost,
  // before the row that would tell them is played: a sweep shown whole when the replay stops at
  // its end. The row tells them no more.
  void tell_lost_before(uint64_t place, const std::vector<line_sink*>& sinks);

  // ---- times ----
  // Row k's arrival in seconds after time_zero, as recorded; a row whose time is not known comes
  // the recording's mean row period after the one before. Not decreasing from row to row.
  double row_time(uint64_t k) const;
  // The time of the last row: how long the recording lasts from its time zero.
  double duration_s() const { return row_time(rows() - 1); }
  double period_s() const { return period_s_; }
  // What the replay made of the recording, for people: the reader's notes and its own.
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  explicit replay_source(recording_reader rec) : rec_(std::move(rec)) {}
  int lines() const { return info_.lines; }
  std::optional<double> recorded_time(uint64_t k) const;

  recording_reader rec_;
  run_info info_;
  std::vector<uint8_t> row_;
  uint64_t first_sweep_ = 0;

  std::vector<replay_mark> marks_;  // by sweep, from first_sweep_ on
  line_tracker index_tracker_;
  uint64_t index_row_ = 0;

  line_tracker tracker_;
  uint64_t next_row_ = 0;
  uint64_t end_row_ = 0;    // rows(), or the first that could not be read
  uint64_t told_lost_ = 0;  // places below this were told lost ahead of their row
  std::optional<uint64_t> furthest_;

  double period_s_ = replay_nominal_period_s;
  std::vector<std::string> notes_;
};

// When the rows are due: the recorded time runs at `speed` from the moment play (re)began. A speed
// of 0 plays as fast as the sinks take the rows.
struct replay_clock {
  double speed = 1.0;
  steady::time_point wall_origin = steady::now();
  double recorded_origin = 0;  // the recorded time that was at wall_origin
};
// The recorded time at `now`.
double clock_position(const replay_clock& clock, steady::time_point now);
// How long after `now` the recorded time `t` comes, in ms (0 when it has come), at most `cap_ms`.
int clock_wait_ms(const replay_clock& clock, double t, steady::time_point now, int cap_ms);
