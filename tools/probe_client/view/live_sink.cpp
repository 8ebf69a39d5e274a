/*
 * Feeds each placed line of port 0 to the shared screen board and to a sweep store kept for
 * snapshots, while lost places go to the board alone. Nothing is accepted outside a run.
 */
#include "view/live_sink.h"

#include <algorithm>

void live_sink::run_started(const run_info& info) {
  info_ = info;
  running_ = true;
  samples_.assign(static_cast<size_t>(info.points), 0.0f);
  store_ = sweep_store_create(info.lines, info.points);
  screen_->start(info);
}

// The store stays, so a snapshot can still be taken until the next run replaces it.
void live_sink::run_ended() { running_ = false; }

void live_sink::take_line(const line_event& e) {
  if (!running_ || e.port != 0 || e.place == no_place) return;
  frame_samples(e.frame, samples_.size(), info_.sixteen, samples_.data());
  sweep_store_add(&*store_, e.place, samples_.data());
  screen_->add_line(e.place, e.frame, e.arrival);
}

void live_sink::place_lost(int port, uint64_t place) {
  if (!running_ || port != 0) return;
  screen_->add_lost(place);
}

const sweep_image* live_sink::snapshot_sweep() const {
  if (!store_) return nullptr;
  // A sweep passed over whole (the first, when the view began mid-sweep) shows nothing.
  const sweep_image* done = last_complete_sweep(*store_);
  if (done != nullptr && std::find(done->present.begin(), done->present.end(), 1) != done->present.end()) return done;
  // Until a line has been stored, the current sweep has no number.
  return store_->current.sweep != no_place ? &store_->current : nullptr;
}
