/*
 * Copies a span of sweeps from a replayed recording into a new one. open seeks a second reader of
 * the same directory to the first sweep and builds the sink's options from what that recording
 * holds; advance plays rows into the sink in slices, each stamped by arrival_of, and finish passes
 * on the closing counts and times.
 */
#include "sinks/recording/recording_cut.h"

#include <algorithm>

#include "common/client_clock.h"

std::unique_ptr<recording_cut> recording_cut::open(replay_source& from, uint64_t first_sweep, uint64_t last_sweep,
                                                   unique_fd dir, recording_options options, std::string* error) {
  if (first_sweep > last_sweep || first_sweep < from.first_sweep() || !from.index_to(last_sweep)) {
    *error = "a cut takes sweeps from " + std::to_string(from.first_sweep()) + " to " +
             std::to_string(from.last_indexed_sweep()) + ", the first no later than the last";
    return nullptr;
  }
  auto source = replay_source::open(from.recording().dir(), error);
  if (!source) return nullptr;
  std::unique_ptr<recording_cut> cut(new recording_cut(std::move(*source)));
  replay_source& s = cut->source_;
  s.adopt_index(from);
  s.seek(first_sweep);
  cut->first_sweep_ = first_sweep;
  cut->last_sweep_ = last_sweep;
  const auto L = static_cast<uint64_t>(s.info().lines);
  // With 100 lines a sweep, sweeps 3 to 5 begin at place 300, and place_limit is 600, one past the
  // last wanted place.
  cut->first_place_ = first_sweep * L;
  cut->first_time_ = cut->last_time_ = s.row_time(s.next_row());

  const recording_reader& rec = s.recording();
  options.place_limit = (last_sweep + 1) * L;
  options.sweeps_requested = last_sweep - first_sweep + 1;
  if (const auto& picture = rec.picture()) options.range_db = picture->range_db, options.height = picture->height;
  if (const auto& identity = rec.dicom()) options.dicom = *identity;
  if (const auto host = rec.meta().find("host"); host != rec.meta().end() && host->is_string()) options.host = *host;
  options.made_from = {{"recording", rec.dir()}, {"first_sweep", first_sweep}, {"last_sweep", last_sweep}};
  // The steady clock's zero is any moment: only the rows' distances from it are written.
  const double zero_ms = rec.time_zero_ms().value_or(0) + cut->first_time_ * 1e3;
  cut->zero_ = {steady::now(), std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   std::chrono::duration<double, std::milli>(zero_ms)))};
  options.zero = cut->zero_;
  // The sink asks for progress() as it opens, so the seek and first_place_ must be in place by
  // now. The raw pointer holds because the cut owns the sink.
  cut->sink_ = recording::open(std::move(dir), options, s.info(), [c = cut.get()] { return c->progress(); }, error);
  if (!cut->sink_) return nullptr;
  return cut;
}

run_progress recording_cut::progress() const {
  const line_tracker& t = source_.tracker();
  run_progress p;
  p.counts[0] = {t.received, t.lost, t.out_of_order, t.bad, 0, 0};
  p.next[0] = t.next;
  // If the cut begins at place 300 and the tracker expects 297, lost grows by 3 and next becomes
  // 300.
  if (first_place_ && p.next[0] < *first_place_) {
    // The places of the sweep before that its first row will pass over belong to that sweep's
    // losses, not the cut's: the cut begins at its first sweep's first place.
    p.counts[0].lost += *first_place_ - p.next[0];
    p.next[0] = *first_place_;
  }
  return p;
}

steady::time_point recording_cut::arrival_of(uint64_t row) {
  // Arrivals never run backwards: rows at 2.00, 2.03 and 2.01 s, the first being the cut's first,
  // arrive 0, 0.03 and 0.03 s after the zero.
  last_time_ = std::max(last_time_, source_.row_time(row));
  return zero_.on_steady + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(last_time_ - first_time_));
}

bool recording_cut::advance(uint64_t rows) {
  // Only the sink's open takes the progress at the cut's first place.
  first_place_.reset();
  const std::vector<line_sink*> sinks = {sink_.get()};
  for (uint64_t k = 0; k < rows; ++k) {
    if (source_.at_end() || sink_->full() || sink_->failed()) return false;
    if (!source_.play_row(sinks, arrival_of(source_.next_row()))) return false;
  }
  // Tested again after the slice, so that the call that takes the last row already returns false.
  return !(source_.at_end() || sink_->full() || sink_->failed());
}

int recording_cut::finish(const std::string& why) {
  recording_summary s;
  // Recorded time, not the present: rows spanning 4 s give a stop 4 s after the zero, however fast
  // they were copied.
  s.stop_time = utc_text(zero_.utc + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                         std::chrono::duration<double>(last_time_ - first_time_)));
  s.stopped_by = why;
  s.progress = progress();
  return sink_->finish(s);
}
