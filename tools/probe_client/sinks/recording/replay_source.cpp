/*
 * Turns a recorded run back into the line events and lost places that sinks receive live. Opening
 * refuses a recording that cannot be replayed and leaves one index mark, for its first sweep. Two
 * trackers then walk the same rows independently: one sees line numbers alone and leaves a mark
 * where each sweep opens, the other follows playback and is reset from a mark by a seek. A sweep
 * must therefore be indexed before it is sought. Row times are worked out apart from playback, and
 * the clock functions turn them into waits.
 */
#include "sinks/recording/replay_source.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A row's time unknown (NaN where `finish` found none): the rows around it are looked at this far.
constexpr uint64_t time_search_rows = 64;

line_tracker tracker_of(const replay_mark& m, int lines) {
  line_tracker t = tracker_create(lines);
  t.next = m.next;
  t.missing.assign(m.missing.begin(), m.missing.end());
  t.received = m.received;
  t.lost = m.lost;
  t.out_of_order = m.out_of_order;
  t.bad = m.bad;
  return t;
}

}  // namespace

std::optional<replay_source> replay_source::open(const std::string& dir, std::string* error) {
  auto rec = recording_reader::open(dir, error);
  if (!rec) return std::nullopt;
  replay_source r(std::move(*rec));
  const recording_reader& rr = r.rec_;
  const std::string times = dir + "/" + recording_times_file;
  if (rr.times() != recording_times::recorded) {
    *error = times + " is missing: " +
             (rr.legacy() ? "the recording was made by an older probe_client, which kept no arrival times"
                          : "the rows' arrival times are not there") +
             ", and a replay plays each row at its time (bmode.png, bmode.dcm and lines.npy still open as they are)";
    return std::nullopt;
  }
  const std::string lines = dir + "/" + recording_lines_file;
  if (rr.header_rows() > rr.rows()) {
    *error = lines + ": its header counts " + std::to_string(rr.header_rows()) + " rows, but the file holds only " +
             std::to_string(rr.rows()) + " whole ones: it was cut short after it was written (a copy not finished?)";
    return std::nullopt;
  }
  if (rr.rows() == 0) {
    *error = lines + " holds no whole row: there is nothing to replay";
    return std::nullopt;
  }
  r.info_ = rr.info();
  const auto L = static_cast<uint64_t>(r.info_.lines);
  r.first_sweep_ = rr.first_place() / L;
  // The page numbers a run's sweeps in 32 bits: a run that long would take decades.
  if (r.first_sweep_ > replay_max_sweep / 2) {
    *error = dir + "/" + recording_meta_file + ": first_place is " + std::to_string(rr.first_place()) +
             ", sweep " + std::to_string(r.first_sweep_) + ": beyond the sweeps a run numbers";
    return std::nullopt;
  }
  r.row_.resize(rr.row_bytes());
  r.end_row_ = rr.rows();
  r.index_tracker_ = tracker_create(r.info_.lines);
  r.index_tracker_.next = rr.first_place();
  replay_mark first;
  // The first mark may lie inside a sweep: with 128 lines and a first_place of 300, first_sweep_
  // is 2 and its rows begin 44 places into it.
  first.next = rr.first_place();
  r.marks_.push_back(first);
  r.tracker_ = r.index_tracker_;
  r.told_lost_ = rr.first_place();
  r.notes_ = rr.notes();

  // The mean row period, from the first and last rows with a time.
  std::optional<std::pair<uint64_t, double>> earliest, latest;
  const uint64_t timed = std::min(rr.timed_rows(), rr.rows());
  for (uint64_t k = 0; k < std::min(timed, time_search_rows) && !earliest; ++k)
    if (const auto t = r.recorded_time(k)) earliest = {{k, *t}};
  // k stands one past the row looked at, so the unsigned count can reach row 0, and with no timed
  // rows the loop is skipped.
  for (uint64_t k = timed; k > timed - std::min(timed, time_search_rows) && !latest; --k)
    if (const auto t = r.recorded_time(k - 1)) latest = {{k - 1, *t}};
  if (earliest && latest && latest->first > earliest->first && latest->second > earliest->second)
    r.period_s_ = (latest->second - earliest->second) / static_cast<double>(latest->first - earliest->first);
  if (timed < rr.rows())
    r.notes_.push_back(std::to_string(rr.rows() - timed) + " rows at the end have no time (it did not reach the disk): "
                       "they are played the recording's mean row period apart");
  return r;
}

std::optional<double> replay_source::recorded_time(uint64_t k) const {
  const auto t = rec_.time(k);
  return t && std::isfinite(*t) ? t : std::nullopt;
}

double replay_source::row_time(uint64_t k) const {
  // The nearest row before it with a time, then the mean period on from there.
  const uint64_t timed = std::min(rec_.timed_rows(), rows());
  uint64_t from = std::min(k, timed == 0 ? 0 : timed - 1);
  for (uint64_t looked = 0; timed > 0 && looked < time_search_rows; ++looked) {
    // With 100 timed rows, row 103 starts from row 99: if that came at 1.000 s and the period is 1
    // ms, the result is 1.004 s.
    if (const auto t = recorded_time(from)) return std::max(0.0, *t + static_cast<double>(k - from) * period_s_);
    if (from == 0) break;
    --from;
  }
  return static_cast<double>(k) * period_s_;
}

uint64_t replay_source::index_more(uint64_t count) {
  const auto L = static_cast<uint64_t>(lines());
  uint64_t done = 0;
  for (; done < count && index_row_ < rows(); ++done, ++index_row_) {
    const auto line = rec_.row_line(index_row_);
    if (!line) {
      notes_.push_back("row " + std::to_string(index_row_) + " of lines.npy could not be read: the replay ends before it");
      // Makes the index count as complete; otherwise index_to would try this row again without
      // end.
      index_row_ = rows();
      break;
    }
    line_tracker& t = index_tracker_;
    // Read before tracker_receive moves it on: the test for a late row and the count of places
    // passed over both need the old value.
    const uint64_t next = t.next;
    const uint64_t place = tracker_receive(&t, *line);
    if (place == no_place || place < next || place / L <= last_indexed_sweep()) continue;
    // A row that opens a sweep came in order (a late one fills a place behind): before it the
    // tracker had one row less, none of the places it passed over as lost, and no gap of its own
    // at them.
    replay_mark m;
    m.row = index_row_;
    m.next = next;
    for (const uint64_t gap : t.missing)
      if (gap < next) m.missing.push_back(gap);
    m.received = t.received - 1;
    // With 128 lines, next at 126 and this row at place 130, places 126 to 129 were passed over: 4
    // comes off the count, and a replay from this mark tells them lost itself.
    m.lost = t.lost - (place - next);
    m.out_of_order = t.out_of_order;
    m.bad = t.bad;
    // Every sweep from the last indexed on to this row's begins here.
    while (place / L > last_indexed_sweep()) marks_.push_back(m);
  }
  return done;
}

bool replay_source::index_to(uint64_t sweep) {
  while (last_indexed_sweep() < sweep && !index_complete()) index_more(4096);
  return last_indexed_sweep() >= sweep;
}

// Marks, tracker and row go together: index_more resumes at index_row_ with the tracker as those
// rows left it, so copying one without the others would misplace the rows that follow.
void replay_source::adopt_index(const replay_source& other) {
  marks_ = other.marks_;
  index_tracker_ = other.index_tracker_;
  index_row_ = other.index_row_;
}

uint64_t replay_source::sweep_end(uint64_t sweep) {
  return index_to(sweep + 1) ? sweep_begin(sweep + 1) : rows();
}

// The sweep must lie between first_sweep_ and last_indexed_sweep(), as it indexes marks_ directly.
// Setting told_lost_ back to the mark lets places told before the seek be told again.
void replay_source::seek(uint64_t sweep) {
  const replay_mark& m = marks_[sweep - first_sweep_];
  tracker_ = tracker_of(m, lines());
  next_row_ = m.row;
  told_lost_ = m.next;
  furthest_.reset();
}

bool replay_source::play_row(const std::vector<line_sink*>& sinks, steady::time_point arrival) {
  if (at_end()) return false;
  if (!rec_.row(next_row_, row_.data())) {
    notes_.push_back("row " + std::to_string(next_row_) + " of lines.npy could not be read: the replay ends before it");
    // From here at_end() holds whenever playback reaches this row, even after a seek back, while
    // rows() still counts the whole file.
    end_row_ = next_row_;
    return false;
  }
  ++next_row_;
  const uint64_t expected = tracker_.next;
  const uint64_t place = tracker_receive(&tracker_, frame_line(row_.data(), info_.sixteen));
  // Starts after what tell_lost_before has told: with 10 expected, told_lost_ at 14 and a row at
  // place 16, only 14 and 15 are told here.
  if (place != no_place && place > expected)
    for (uint64_t p = std::max(expected, told_lost_); p < place; ++p)
      for (line_sink* sink : sinks) sink->place_lost(0, p);
  if (place != no_place) furthest_ = std::max(furthest_.value_or(0), place);
  // The event points into row_, which the next call overwrites, so a sink that needs the frame
  // later must copy it. Rows without a place are handed on too.
  const line_event event{0, place, row_.data(), arrival};
  for (line_sink* sink : sinks) sink->take_line(event);
  return true;
}

// Leaves the tracker alone: the row that passes over these places still counts them as lost when
// it is played.
void replay_source::tell_lost_before(uint64_t place, const std::vector<line_sink*>& sinks) {
  for (uint64_t p = std::max(told_lost_, tracker_.next); p < place; ++p)
    for (line_sink* sink : sinks) sink->place_lost(0, p);
  told_lost_ = std::max(told_lost_, place);
}

double clock_position(const replay_clock& c, steady::time_point now) {
  // Every recorded time lies before infinity, so each row is already due.
  if (c.speed <= 0) return std::numeric_limits<double>::infinity();
  return c.recorded_origin + std::chrono::duration<double>(now - c.wall_origin).count() * c.speed;
}

int clock_wait_ms(const replay_clock& c, double t, steady::time_point now, int cap_ms) {
  if (c.speed <= 0) return 0;
  const double ms = (t - clock_position(c, now)) / c.speed * 1e3;
  // At speed 0.25, a row 1 s ahead in recorded time is 4000 ms away. The cap is compared before
  // the cast, so a far-off time cannot overflow the int, and rounding up avoids waking early.
  return ms <= 0 ? 0 : ms >= cap_ms ? cap_ms : static_cast<int>(std::ceil(ms));
}
