#pragma once

// The receiving part of one scan, for every front end that runs one (`scan`, the Python package):
// after the start frame it receives into the run's sinks until it should stop, sends the stop and
// waits for the firmware's teardown. The streams stay open until then: the firmware shuts them
// down itself.

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "link/control_session.h"
#include "receive/receive_pipeline.h"

struct scan_watch {
  std::optional<double> seconds;  // from the first line
  int first_line_timeout_s = 30;  // also the longest silence once lines came
  // Why the caller wants the scan to stop now (a full recording, Ctrl-C), or empty. Asked before
  // every wait.
  std::function<std::string()> stop_reason;
  // Told once, just before the stop request goes out.
  std::function<void()> stopping;
  // After the stop request: true to give up waiting for the teardown (a second Ctrl-C).
  std::function<bool()> give_up;
  // About once a second while it receives (final_line false), and once when it is over.
  std::function<void(bool final_line)> progress;
  // What went wrong, one sentence each, as it happens.
  std::function<void(const std::string&)> report;
  int wait_ms = 200;  // the longest wait for a descriptor between two checks
};

struct scan_outcome {
  // "sweeps", "seconds", "interrupt", or what went wrong ("line frames stopped arriving").
  std::string stopped_by;
  // The firmware went away or ended the scan itself: the run is not what was asked for.
  bool firmware_lost = false;
  std::string stop_time;  // UTC
  run_progress progress;  // the ports' counts and next places at the end
  bool got_lines = false;
};

scan_outcome scan_receive(const control_session& session, receive_run* run, const scan_watch& watch);
