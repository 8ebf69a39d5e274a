#pragma once

// What the pages may draw: the newest line at each line position of the sweep, and the one before
// it while that is less than a sweep's worth of lines older (near the ends of the sweep a line
// comes again a few lines later). The receiving thread puts every line in its place (a copy of its
// frame, nothing computed); a page takes what changed since it last took, once per frame it draws,
// so a page never has more than a sweep there and back waiting, and a line that a newer one of its
// position replaced before the page took it is passed over for the screen (the tool and the
// recording still have it). The records a page gets are made only when
// a page takes them, each at most once however many pages take it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/client_clock.h"
#include "receive/receive_pipeline.h"
#include "sinks/bmode/bmode.h"

// A WebSocket message is a run of records, little-endian:
//   u8 kind, u8 0, u16 line, u32 run, u32 sweep, u32 count n,
//   f64 arrival (ms since 1970, UTC, this computer's clock), then by kind:
//   1 a line: n x u16 envelope (dB x 256, 0 at one count and below);
//   2 a lost place: nothing (n = 0);
//   3 the raw samples of the latest line of the message, for the A-line: n x i16;
//   4 a line as it came (with the envelope left to the page): n samples of the byte after the kind
//     (1: i8, 2: i16), padded with a zero byte to an even length;
//   5 lines passed over: n lines of this page's positions that newer ones replaced before the
//     page took them (line, sweep and arrival 0; nothing follows), first in its message.
constexpr size_t live_record_header = 24;
constexpr uint8_t live_record_line = 1;
constexpr uint8_t live_record_lost = 2;
constexpr uint8_t live_record_raw = 3;
constexpr uint8_t live_record_samples = 4;
constexpr uint8_t live_record_passed = 5;
constexpr size_t live_display_points = 1024;

// How a line of `points` samples is shown: bins of `bin` samples, `count` of them.
struct display_layout {
  int bin = 1;
  int count = 0;
};
display_layout display_layout_of(int points, size_t max_points = live_display_points);

// Reduces one line: per bin the largest envelope value, in dB x 256, and the raw sample of the
// largest magnitude.
void display_reduce(const float* samples, const float* envelope, int points, const display_layout& layout,
                    uint16_t* db, int16_t* raw);

// Where one page is in the board: what it took of each position.
struct screen_cursor {
  bool looked = false;
  uint64_t generation = 0;
  uint64_t version = 0;           // the board's version when it last took
  std::vector<uint64_t> written;  // per slot, the write it took
  std::vector<uint64_t> lines;    // per slot, the lines written there up to then
};

class screen_lines {
 public:
  explicit screen_lines(bool envelope_in_page) : envelope_in_page_(envelope_in_page) {}
  // A new run: every position empty.
  void start(const run_info& info);
  void add_line(uint64_t place, const uint8_t* frame, steady::time_point arrival);
  void add_lost(uint64_t place);
  // Counts every change: a page with nothing new to take need not look.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  // The records of the positions changed since `cursor` last took, oldest first, a passed-over
  // record first when there were any, the newest line's raw samples last (with the envelope in the
  // tool); empty when nothing changed.
  std::string take(screen_cursor* cursor);

 private:
  struct slot {
    uint64_t written = 0;  // the board's write that last set it, 0 while empty
    uint64_t lines = 0;    // lines that came for it in this run
    bool lost = false;
    uint64_t place = 0;
    steady::time_point arrival;
    std::vector<uint8_t> frame;
    uint64_t made = 0;  // the write its records below were made for
    std::string line_record, raw_record;
  };
  struct taken {
    size_t position;
    uint64_t written;
    bool lost;
    uint64_t place;
    steady::time_point arrival;
  };
  slot* slot_of(uint64_t place, bool line);
  slot* slot_written(const taken& t);
  void make_records(slot* s, const taken& t, const uint8_t* frame);
  void append_header(std::string* out, uint8_t kind, int line, uint64_t place, uint32_t count, double arrival_ms,
                     uint8_t width = 0) const;

  const bool envelope_in_page_;
  std::mutex lock_;  // the slots and the run, between the receiving thread and the takers
  std::mutex take_lock_;  // one taker at a time: the records' buffers and the envelope's plan
  run_info info_;
  uint64_t generation_ = 0;
  uint64_t writes_ = 0;
  uint64_t newest_place_ = 0;
  std::atomic<uint64_t> version_{1};  // above a new cursor's: its first look takes
  std::vector<slot> slots_;
  display_layout layout_;
  // The taker's own: the run it takes from, the envelope's plan and buffers, the frames copied out.
  run_info taking_;
  display_layout taking_layout_;
  std::unique_ptr<envelope_plan> plan_;
  std::vector<float> samples_, envelope_;
  std::vector<uint16_t> db_;
  std::vector<int16_t> raw_;
  std::vector<uint8_t> frames_;
  std::vector<taken> taken_;
};
