#pragma once

// The live page's sink: every line of port 7539 takes its place on the pages' screen board
// (screen_lines.h), where a page takes the newest line of each position once per frame it draws:
// its envelope in dB and its raw samples reduced to at most `live_display_points` values (the
// peak of each bin, so a reflector one sample wide still shows), and a lost place a record that
// blanks its line. It also keeps the sweeps for a snapshot. With the envelope left to the page
// (`view --page-envelope`, the board's setting) a line goes out as its raw samples instead, and
// the page computes what the other records carry: no FFT here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "receive/client_sweep.h"
#include "receive/receive_pipeline.h"
#include "view/screen_lines.h"

class live_sink : public line_sink {
 public:
  explicit live_sink(bool envelope_in_page = false)
      : screen_(std::make_shared<screen_lines>(envelope_in_page)) {}
  void run_started(const run_info& info) override;
  void run_ended() override;
  void take_line(const line_event& event) override;
  void place_lost(int port, uint64_t place) override;

  // What the pages take their lines from.
  const std::shared_ptr<screen_lines>& screen() const { return screen_; }
  // The records changed since the last call, as one page would take them.
  std::string take_records() { return screen_->take(&own_); }
  // The last complete sweep, or the one being filled; nullptr before the first line.
  const sweep_image* snapshot_sweep() const;
  const run_info& info() const { return info_; }

 private:
  std::shared_ptr<screen_lines> screen_;
  screen_cursor own_;
  run_info info_;
  bool running_ = false;
  std::vector<float> samples_;
  std::optional<sweep_store> store_;
};
