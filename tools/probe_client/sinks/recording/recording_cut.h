#pragma once

// A new recording of sweeps A to B of a replayed one (Record during a replay): the rows of those
// sweeps as they lie in the recording (late frames that came among them included), placed by the
// replay's sweep tracker from where sweep A begins and written by the recording sink with the
// times they had: times.npy counts from A's first row, and meta.json's times and bmode.dcm's
// frame times are the recorded ones. meta.json's made_from names the recording and the sweeps.
// It is written a slice of rows at a time (advance), so that a replay and its pages go on
// meanwhile; on disk it reads as a recording at every instant, as any the sink writes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "sinks/recording/replay_source.h"
#include "sinks/recording/recording.h"

class recording_cut {
 public:
  // Sweeps first..last of the recording `from` replays (last indexed already, or indexed here),
  // into the fresh directory `dir`; `options` give its path, the DICOM worker and where a cut's
  // identity comes from when the recording has none. The cut reads through a reader of its own:
  // the replay's position stays as it is. Nullptr with the reason.
  static std::unique_ptr<recording_cut> open(replay_source& from, uint64_t first_sweep, uint64_t last_sweep,
                                             unique_fd dir, recording_options options, std::string* error);
  // Takes up to `rows` more rows; false once it holds every row it takes.
  bool advance(uint64_t rows);
  const recording& sink() const { return *sink_; }
  uint64_t first_sweep() const { return first_sweep_; }
  uint64_t last_sweep() const { return last_sweep_; }
  // Ends it (stopped_by `why`: "cut", or what ended it early) and writes bmode.png, bmode.dcm and
  // meta.json as a recording's end does; 0 when all was written.
  int finish(const std::string& why);

 private:
  recording_cut(replay_source source) : source_(std::move(source)) {}
  run_progress progress() const;
  steady::time_point arrival_of(uint64_t row);

  replay_source source_;
  uint64_t first_sweep_ = 0, last_sweep_ = 0;
  std::unique_ptr<recording> sink_;
  recording_zero zero_{};
  double first_time_ = 0;  // of the cut's first row
  double last_time_ = 0;   // of the last row taken
  std::optional<uint64_t> first_place_;  // the progress the sink asks for at its open
};
