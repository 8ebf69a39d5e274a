/*
 * Each received frame carries its place in the sweep order, and block_put copies it into that
 * place's row of a scan_block, marking the row present and timed. scan_keeper grows one block from
 * place 0 until its limit, and take moves it out. sweep_queue fills a block of one sweep's rows;
 * the sweep's last place, or a frame of a later sweep, sends it through hand_over into a deque
 * that pop empties from another thread. The mutex covers the deque, its counters and the ended
 * flag, but not the sweep being filled, which belongs to the receiving side.
 */
#include "sinks/arrays/scan_arrays.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

// A 16-bit frame's words are little-endian, and the arrays take them as they are.
static_assert(std::endian::native == std::endian::little);

size_t block_sample_bytes(const run_info& info) { return info.sixteen ? 2 : 1; }

scan_block block_create(const run_info& info, uint64_t first_place, size_t rows) {
  scan_block b;
  b.info = info;
  b.first_place = first_place;
  b.rows = rows;
  b.samples.assign(rows * static_cast<size_t>(info.points) * block_sample_bytes(info), 0);
  b.present.assign(rows, 0);
  b.times.assign(rows, std::numeric_limits<double>::quiet_NaN());
  return b;
}

void block_put(scan_block* b, uint64_t place, const uint8_t* frame, double seconds, bool grow) {
  // Places are unsigned, so an earlier one must be turned away before the subtraction, which would
  // wrap to a huge row.
  if (place < b->first_place) return;
  const uint64_t row = place - b->first_place;
  const size_t row_bytes = static_cast<size_t>(b->info.points) * block_sample_bytes(b->info);
  if (row >= b->rows) {
    if (!grow) return;
    // Growing also creates the rows skipped on the way: with 2 rows held, a frame for row 5 makes
    // 6, and rows 2 to 4 stay zero, absent and NaN.
    b->rows = row + 1;
    b->samples.resize(b->rows * row_bytes, 0);
    b->present.resize(b->rows, 0);
    b->times.resize(b->rows, std::numeric_limits<double>::quiet_NaN());
  }
  // Element 0 is the line number; the samples follow it.
  std::memcpy(b->samples.data() + row * row_bytes, frame + block_sample_bytes(b->info), row_bytes);
  b->present[row] = 1;
  b->times[row] = seconds;
}

int16_t block_sample(const scan_block& b, size_t row, size_t j) {
  const size_t k = row * static_cast<size_t>(b.info.points) + j;
  // The bytes are stored unsigned; the cast brings the sign back, so 0xFF reads as -1.
  if (!b.info.sixteen) return static_cast<int8_t>(b.samples[k]);
  int16_t v;
  std::memcpy(&v, b.samples.data() + 2 * k, sizeof v);
  return v;
}

void block_sweep_lines(const scan_block& b, uint64_t sweep, std::vector<float>* samples, std::vector<uint8_t>* present) {
  const auto lines = static_cast<uint64_t>(b.info.lines);
  const auto points = static_cast<size_t>(b.info.points);
  samples->assign(lines * points, 0.0f);
  present->assign(lines, 0);
  for (uint64_t place = sweep * lines; place < (sweep + 1) * lines; ++place) {
    if (place < b.first_place || place - b.first_place >= b.rows) continue;
    const size_t row = place - b.first_place;
    if (!b.present[row]) continue;
    const auto line = static_cast<size_t>(sequence_line(place, b.info.lines));
    for (size_t j = 0; j < points; ++j) (*samples)[line * points + j] = block_sample(b, row, j);
    (*present)[line] = 1;
  }
}

std::optional<uint64_t> block_last_whole_sweep(const scan_block& b) {
  const auto lines = static_cast<uint64_t>(b.info.lines);
  const uint64_t end = (b.first_place + b.rows) / lines;  // sweeps before this one end within the block
  // Rounded up, to the first sweep that starts within the block. With 10 lines, places 5 to 34
  // give begin 1 and end 3, hence sweep 2; places 5 to 14 give 1 and 1, hence none.
  const uint64_t begin = (b.first_place + lines - 1) / lines;
  if (end <= begin) return std::nullopt;
  return end - 1;
}

namespace {

double seconds_since(steady::time_point origin, steady::time_point t) {
  return std::chrono::duration<double>(t - origin).count();
}

}  // namespace

scan_keeper::scan_keeper(const receive_run* run, steady::time_point origin, uint64_t place_limit)
    : run_(run), origin_(origin), place_limit_(place_limit), block_(block_create(run->info, 0, 0)) {}

void scan_keeper::take_line(const line_event& e) {
  if (e.port != 0 || e.place == no_place || full_) return;
  if (place_limit_ > 0 && e.place >= place_limit_) {
    full_ = true;  // the last wanted place was lost: this frame is the first beyond it
    return;
  }
  block_put(&block_, e.place, e.frame, seconds_since(origin_, e.arrival), true);
  block_.last_arrival = e.arrival;
  if (place_limit_ > 0 && e.place + 1 == place_limit_) full_ = true;
}

scan_block scan_keeper::take() {
  block_.counts = run_all_counts(*run_);
  scan_block out = std::move(block_);
  block_ = block_create(run_->info, 0, 0);
  return out;
}

// A capacity of 0 becomes 1, since hand_over trims after pushing and would drop the very sweep it
// had just queued.
sweep_queue::sweep_queue(const receive_run* run, steady::time_point origin, size_t capacity, uint64_t sweep_limit)
    : run_(run), origin_(origin), capacity_(capacity < 1 ? 1 : capacity), sweep_limit_(sweep_limit),
      current_(block_create(run->info, 0, static_cast<size_t>(run->info.lines))) {}

void sweep_queue::take_line(const line_event& e) {
  if (e.port != 0 || e.place == no_place || full()) return;
  const auto lines = static_cast<uint64_t>(current_.info.lines);
  const uint64_t sweep = e.place / lines;
  const uint64_t current = current_.first_place / lines;
  if (sweep < current) return;  // late for a sweep handed over already
  // A later sweep closes the current one, gaps included. Sweeps without a single frame are passed
  // over, neither queued nor counted as missed.
  if (sweep > current) {
    if (current_has_lines_) hand_over();
    // The hand-over just above may have reached the sweep limit.
    if (full()) return;
    current_ = block_create(current_.info, sweep * lines, static_cast<size_t>(lines));
  }
  block_put(&current_, e.place, e.frame, seconds_since(origin_, e.arrival), false);
  current_.last_arrival = e.arrival;
  current_has_lines_ = true;
  // The last place closes the sweep without waiting for the next frame: with 10 lines, place 29
  // ends sweep 2 and the new block starts at place 30.
  if (e.place % lines == lines - 1) {
    hand_over();
    current_ = block_create(current_.info, (sweep + 1) * lines, static_cast<size_t>(lines));
  }
}

void sweep_queue::hand_over() {
  current_.counts = run_all_counts(*run_);
  current_has_lines_ = false;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    newest_ = current_.first_place / static_cast<uint64_t>(current_.info.lines);
    waiting_.push_back(std::move(current_));
    ++handed_;
    // With capacity 2 and sweeps 3 and 4 waiting, sweep 5 pushes out 3. The dropped sweep still
    // counts in handed_, and so towards the sweep limit.
    if (waiting_.size() > capacity_) {
      waiting_.pop_front();
      ++missed_since_pop_;
      ++missed_total_;
    }
  }
  ready_.notify_one();
}

void sweep_queue::run_ended() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;
  }
  ready_.notify_all();
}

std::optional<scan_block> sweep_queue::pop(int wait_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  // The condition also covers a sweep queued before the wait began. Once the run has ended nothing
  // blocks here, yet sweeps still waiting are handed out first.
  ready_.wait_for(hold, std::chrono::milliseconds(wait_ms), [this] { return !waiting_.empty() || ended_; });
  if (waiting_.empty()) return std::nullopt;
  scan_block b = std::move(waiting_.front());
  waiting_.pop_front();
  b.missed = missed_since_pop_;
  b.handed = steady::now();
  b.ended = handed_;
  b.newest = newest_;
  missed_since_pop_ = 0;
  return b;
}

bool sweep_queue::drained() {
  const std::lock_guard<std::mutex> hold(lock_);
  return ended_ && waiting_.empty();
}

bool sweep_queue::full() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return sweep_limit_ > 0 && handed_ >= sweep_limit_;
}

uint64_t sweep_queue::missed_total() {
  const std::lock_guard<std::mutex> hold(lock_);
  return missed_total_;
}

uint64_t sweep_queue::handed_over() {
  const std::lock_guard<std::mutex> hold(lock_);
  return handed_;
}
