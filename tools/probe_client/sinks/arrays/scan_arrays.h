#pragma once

// The lines of a scan as arrays, for the Python package: every place of the sweep order from the
// first on (scan_keeper), or each complete sweep handed to a bounded queue as it ends
// (sweep_queue). A row is a place of the sweep order; a place whose frame was lost stays zero and
// absent, never filled in from its neighbours.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "receive/receive_pipeline.h"

// A stretch of the sweep order, places first_place .. first_place + rows - 1.
struct scan_block {
  run_info info;
  uint64_t first_place = 0;
  size_t rows = 0;
  // rows x points samples as the frames carried them: int8, or int16 in this computer's order.
  std::vector<uint8_t> samples;
  std::vector<uint8_t> present;  // per row
  std::vector<double> times;     // per row: arrival, seconds since the scan's origin; NaN when absent
  std::array<port_counts, 2> counts{};  // the ports' counts when the block was handed over
  uint64_t missed = 0;  // sweeps the queue dropped, unseen, since the one handed over before
  steady::time_point last_arrival{};
  steady::time_point handed{};  // when the queue handed it over
  // What the queue had taken when it handed this one over: the sweeps ended by then, and the
  // number of the newest of them.
  uint64_t ended = 0, newest = 0;
};

size_t block_sample_bytes(const run_info& info);
scan_block block_create(const run_info& info, uint64_t first_place, size_t rows);
// Puts one frame at its place (within the block's rows; grows the block when `grow`). A frame
// that comes again for a place replaces the earlier one.
void block_put(scan_block* block, uint64_t place, const uint8_t* frame, double seconds, bool grow);
// Sample j of row r, whatever the width.
int16_t block_sample(const scan_block& block, size_t row, size_t j);
// The rows of one sweep in line order, as the B-mode picture takes them: samples and presence.
void block_sweep_lines(const scan_block& block, uint64_t sweep, std::vector<float>* samples,
                       std::vector<uint8_t>* present);
// The sweep whose places the block spans whole, the last of them; nullopt if none.
std::optional<uint64_t> block_last_whole_sweep(const scan_block& block);

// Every frame of port 7539 at its place, from place 0 on, up to `place_limit` (0: no limit).
class scan_keeper : public line_sink {
 public:
  scan_keeper(const receive_run* run, steady::time_point origin, uint64_t place_limit);
  void take_line(const line_event& event) override;
  // Every wanted place has been passed.
  bool full() const { return full_; }
  // The block, counts as they are now; the keeper is empty after.
  scan_block take();

 private:
  const receive_run* run_;
  steady::time_point origin_;
  uint64_t place_limit_;
  bool full_ = false;
  scan_block block_;
};

// Complete sweeps of port 7539, each handed over once every place of it has been passed. The queue
// holds at most `capacity`: a sweep that finds it full takes the place of the oldest, which is
// counted as missed. Taking happens on another thread than the receiving.
class sweep_queue : public line_sink {
 public:
  sweep_queue(const receive_run* run, steady::time_point origin, size_t capacity, uint64_t sweep_limit);
  void take_line(const line_event& event) override;
  void run_ended() override;
  // The oldest sweep waiting, waiting up to `wait_ms` for one; nullopt when none came.
  std::optional<scan_block> pop(int wait_ms);
  // No sweep will come any more (the run ended) and none waits.
  bool drained();
  // The sweep limit has been handed over.
  bool full() const;
  uint64_t missed_total();
  uint64_t handed_over();

 private:
  void hand_over();  // the current sweep, as it is
  const receive_run* run_;
  steady::time_point origin_;
  size_t capacity_;
  uint64_t sweep_limit_;  // 0: none
  scan_block current_;
  bool current_has_lines_ = false;
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<scan_block> waiting_;
  uint64_t missed_since_pop_ = 0, missed_total_ = 0, handed_ = 0, newest_ = 0;
  bool ended_ = false;
};
