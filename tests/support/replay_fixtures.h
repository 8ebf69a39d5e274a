#pragma once

// Recordings for the replay's tests, written by the recording sink itself: frames that tell the
// place they were sent for, some lost and some late, at a fixed row period.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "receive/receive_pipeline.h"

constexpr double replay_test_period_s = 0.004;  // the recordings' row period

// The run the recordings are of: `lines` lines of `points` 16-bit points.
run_info replay_test_run(int lines = 12, int points = 20);

// A frame that tells where it was sent: its line number, then its place in the run's order.
std::vector<uint8_t> frame_sent_for(const run_info& info, uint64_t place);
uint64_t place_sent_for(const uint8_t* frame);

// What a recording was sent: frames in the order they arrived, each the place it was sent for (a
// place left out was lost), and where the recording began.
struct sent_frames {
  std::vector<uint64_t> order;
  uint64_t first_place = 0;
};
// The places first..end in order, but `lost` ones, and `late` ones moved `by` frames on.
sent_frames frames_of(uint64_t first, uint64_t end, const std::vector<uint64_t>& lost = {},
                      const std::map<uint64_t, int>& late = {});

// Writes them as a finished recording in `dir` (made), row k arriving k periods after its start;
// false with the reason.
bool write_test_recording(const std::string& dir, const run_info& info, const sent_frames& s, std::string* error);
