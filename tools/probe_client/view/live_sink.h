#pragma once

// The live page's sink: every line of port 7539 becomes a record for the page's WebSocket, its
// envelope in dB and its raw samples reduced to at most `display_points` values (the peak of
// each bin, so a reflector one sample wide still shows), and a lost place becomes a record that
// blanks its line. It also keeps the sweeps for a snapshot. With the envelope left to the page
// (`view --page-envelope`, the board's setting) a line goes out as its raw samples instead, and
// the page computes what the other records carry: no FFT here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sinks/bmode/bmode.h"
#include "receive/client_sweep.h"
#include "receive/receive_pipeline.h"

// A WebSocket message is a run of records, little-endian:
//   u8 kind, u8 0, u16 line, u32 run, u32 sweep, u32 count n,
//   f64 arrival (ms since 1970, UTC, this computer's clock), then by kind:
//   1 a line: n x u16 envelope (dB x 256, 0 at one count and below);
//   2 a lost place: nothing (n = 0);
//   3 the raw samples of the latest line of the message, for the A-line: n x i16;
//   4 a line as it came (with the envelope left to the page): n samples of the byte after the kind
//     (1: i8, 2: i16), padded with a zero byte to an even length.
constexpr size_t live_record_header = 24;
constexpr uint8_t live_record_line = 1;
constexpr uint8_t live_record_lost = 2;
constexpr uint8_t live_record_raw = 3;
constexpr uint8_t live_record_samples = 4;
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

class live_sink : public line_sink {
 public:
  explicit live_sink(bool envelope_in_page = false) : envelope_in_page_(envelope_in_page) {}
  void run_started(const run_info& info) override;
  void run_ended() override;
  void take_line(const line_event& event) override;
  void place_lost(int port, uint64_t place) override;

  // The records gathered since the last call, the latest line's raw samples last.
  std::string take_records();
  size_t pending_bytes() const { return records_.size() + latest_raw_.size(); }
  const display_layout& layout() const { return layout_; }
  // The last complete sweep, or the one being filled; nullptr before the first line.
  const sweep_image* snapshot_sweep() const;
  const run_info& info() const { return info_; }

 private:
  void append_header(std::string* out, uint8_t kind, int line, uint64_t place, uint32_t count,
                     double arrival_ms, uint8_t width = 0) const;

  bool envelope_in_page_;
  run_info info_;
  bool running_ = false;
  display_layout layout_;
  std::unique_ptr<envelope_plan> plan_;
  std::vector<float> samples_, envelope_;
  std::vector<uint16_t> db_;
  std::vector<int16_t> raw_;
  std::string records_;
  std::string latest_raw_;  // the raw record of the latest line, until the records are taken
  std::optional<sweep_store> store_;
};
