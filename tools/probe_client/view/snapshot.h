#pragma once

// Snapshots of the live view (GET /api/snapshot.png): the B-mode picture of a sweep and its PNG,
// made on a thread of their own at a lower priority than the receiving, from a copy of the sweep,
// one at a time, and no larger than a bound. The engine's loop only copies the sweep.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "receive/client_sweep.h"
#include "sinks/bmode/bmode.h"
#include "view/web_server.h"

// A snapshot's picture holds at most this many pixels (4096 x 4096): one picture of 8192 rows of a
// wide sector would take hundreds of megabytes.
constexpr long long max_snapshot_pixels = 16ll << 20;

// Why the live view has no picture for a snapshot: no line yet (`sweep` null), or lines of fewer
// than 2 points, which give no depth to draw; empty when it has one.
std::string snapshot_unavailable(const sweep_image* sweep, int points);

// The width of the picture scan_convert makes of this sector at this height.
int snapshot_width(const sector_geometry& g, int height);
// Why a picture of this sector at this height is too large for a snapshot; empty when it is not.
std::string snapshot_too_large(const sector_geometry& g, int height);

class snapshot_maker {
 public:
  snapshot_maker();
  ~snapshot_maker();  // waits for a picture being made; its answer still goes out
  snapshot_maker(const snapshot_maker&) = delete;
  snapshot_maker& operator=(const snapshot_maker&) = delete;

  // True while a picture is being made: the caller answers 503 rather than queueing.
  bool busy() const { return busy_.load(); }
  // Makes the picture of the sweep (copied by the caller) and answers with it from the maker's
  // thread. Only while not busy.
  void make(const sector_geometry& g, sweep_image sweep, const bmode_options& options,
            std::function<void(api_response)> reply);

 private:
  struct job {
    sector_geometry geometry;
    sweep_image sweep;
    bmode_options options;
    std::function<void(api_response)> reply;
  };
  void serve();

  std::atomic<bool> busy_{false};
  std::mutex lock_;
  std::condition_variable wake_;
  std::optional<job> job_;
  bool stopping_ = false;
  std::thread thread_;
};
