#pragma once

// The live view's replay: a recording played again through the sinks of a scan (the page, the
// OpenIGTLink viewers) at its recorded times scaled by a speed, with the controls a page gives it:
// play and pause, the speed, a loop, a position by sweep, a step sweep by sweep, and Record of a
// cut (sweeps A to B as a new recording). The engine runs it in its loop (view_engine_replay.cpp):
// from the start with `view --replay DIR`, which drives no firmware, or chosen on the page from the
// recordings of --record-dir.
//
// A position is a sweep: a seek (and a step back) shows the sweep asked for whole, as the page
// showed it once its last line had come, and begins the run afresh for the sinks (the page's
// picture and its kept sweeps, the viewers' sweeps); a step on shows the next sweep whole; play
// goes on from there at the recorded pace.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sinks/recording/replay_source.h"
#include "sinks/igtl/igtl_server.h"
#include "sinks/recording/recording_cut.h"
#include "view/replay_requests.h"
#include "view/web_server.h"

class dicom_worker;

// The rows of one turn of the engine's loop take at most this long (as fast as possible, or after
// the machine stalled): the page's requests are served between turns.
constexpr int replay_turn_ms = 4;
// A row played this much after its time is late (the state's late_rows): the replay fell behind.
constexpr int replay_late_ms = 100;
// The index takes this long of a turn at most (a row's line number each, read from the disk
// where the recording is not in the system's cache); a cut this many rows.
constexpr int replay_index_turn_ms = 2;
constexpr uint64_t replay_cut_slice = 256;
// Recordings listed for the page at most.
constexpr size_t recordings_listed_max = 1000;

// The names of the recordings in `dir` (directories, not links, that hold a meta.json), sorted,
// at most `max` (`*more` counts those left out); false with errno's reason in `error`.
bool recordings_in(const std::string& dir, size_t max, std::vector<std::string>* names, size_t* more,
                   std::string* error);

// What of the engine a replay plays into.
struct replay_outlets {
  std::vector<line_sink*> sinks;  // the page's and the image servers'
  igtl_server* igtl = nullptr;
  std::function<uint32_t()> next_run_id;
  // A cut's directory is made fresh in record_dir; its bmode.dcm is made by the worker.
  std::string record_dir;
  dicom_worker* dicom = nullptr;
};

class view_replay {
 public:
  // Positioned at the recording's start, paused, a run begun for the sinks.
  view_replay(replay_source source, replay_outlets outlets);
  // The run ends for the sinks; a cut being written is finished with what it holds.
  ~view_replay();
  view_replay(const view_replay&) = delete;
  view_replay& operator=(const view_replay&) = delete;

  // Plays what is due by now, indexes a slice more, writes a slice more of a cut.
  void service(steady::time_point now);
  // How long the engine may wait before there is work (ms).
  int wait_ms(steady::time_point now) const;

  // POST /api/replay but open and close (the engine's); nullopt when done, else the refusal.
  std::optional<api_response> control(const replay_request& request, steady::time_point now);
  void play(bool on, steady::time_point now);
  // Record: a cut of sweeps from..to (the first and the last sweep when left out), or its end.
  std::optional<api_response> record(const cut_request& request);

  // Ends a cut being written early, with what it holds (meta.json's stopped_by: `why`).
  void end_cut(const std::string& why);
  const std::string& dir() const { return source_.recording().dir(); }
  // The recording's bmode.dcm is there to be stored.
  bool has_dicom() const;
  // The state's "replay", and the fields of the engine's state a replay stands for (settings,
  // sector, run, ports, rates, recording, scan).
  nlohmann::json json() const;
  void overlay(nlohmann::json* state) const;

 private:
  void begin_run();
  void end_run();
  // Shows `sweep` whole: a new run, the sweep's rows, the places it lost at its end.
  void land(uint64_t sweep, steady::time_point now);
  // Plays on to the end of the shown sweep, or the next one's when it is shown whole.
  void step_on(steady::time_point now);
  void play_rows_until(uint64_t end_row);
  bool play_one(steady::time_point arrival);
  void anchor(steady::time_point now);
  void restart(steady::time_point now);
  void tell_viewers();
  void index_some();
  uint64_t lines() const { return static_cast<uint64_t>(source_.info().lines); }

  replay_source source_;
  replay_outlets out_;
  bool running_ = false;
  bool playing_ = false;
  bool ended_ = false;
  bool loop_ = false;
  double speed_ = 1;
  replay_clock clock_;
  double last_due_ = 0;  // the recorded time of the last row played
  std::optional<uint64_t> shown_;  // the sweep shown (or being filled)
  uint64_t rows_played_ = 0, late_rows_ = 0;
  uint64_t rate_rows_ = 0;
  steady::time_point rate_since_ = steady::now();
  double rows_per_s_ = 0;

  std::unique_ptr<recording_cut> cut_;
  nlohmann::json last_cut_;
  std::string message_;  // what went wrong with the last cut, for the state's message
};
