/*
 * Builds run settings, frames and whole recordings in which each frame carries the place it was
 * sent for. frames_of decides which places arrive and in what order, write_test_recording passes
 * the matching frames through a line tracker into the recording sink, and place_sent_for recovers
 * the place from a frame.
 */
#include "replay_fixtures.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "receive/client_sweep.h"
#include "sinks/recording/recording.h"
#include "sinks/recording/recording_files.h"

run_info replay_test_run(int lines, int points) {
  probe_settings s = probe_settings_defaults();
  s.data[number_of_line] = static_cast<uint8_t>(lines);
  // The point count is split over two bytes: 300 is stored as 1 and 44.
  s.data[number_of_point_msb] = static_cast<uint8_t>(points >> 8);
  s.data[number_of_point_lsb] = static_cast<uint8_t>(points & 0xFF);
  s.data[start] = 1;
  return run_info_of(s);
}

std::vector<uint8_t> frame_sent_for(const run_info& info, uint64_t place) {
  std::vector<uint8_t> f(info.frame_size, 0);
  f[0] = static_cast<uint8_t>(sequence_line(place, info.lines));
  for (int j = 0; j < info.points; ++j) {
    // Point 0 holds place times 7, and each later point is one higher. Place 3 gives 21, 22, 23
    // and so on, low byte first from byte 2.
    const auto v = static_cast<uint16_t>((place * 7 + static_cast<uint64_t>(j)) & 0x7fff);
    f[2 * (j + 1)] = static_cast<uint8_t>(v & 0xFF);
    f[2 * (j + 1) + 1] = static_cast<uint8_t>(v >> 8);
  }
  return f;
}

// Inverts point 0, exactly for places up to 4681, since 4681 * 7 = 32767 is the largest value the
// 15-bit mask keeps.
uint64_t place_sent_for(const uint8_t* frame) { return (frame[2] | frame[3] << 8) / 7u; }

sent_frames frames_of(uint64_t first, uint64_t end, const std::vector<uint64_t>& lost,
                      const std::map<uint64_t, int>& late) {
  sent_frames s;
  s.first_place = first;
  for (uint64_t p = first; p < end; ++p)
    if (std::find(lost.begin(), lost.end(), p) == lost.end()) s.order.push_back(p);
  // Each late place must be in the order with at least that many frames after it. Moving place 1
  // by 2 turns 0, 1, 2, 3, 4 into 0, 2, 3, 1, 4.
  for (const auto& [place, by] : late) {
    const auto at = std::find(s.order.begin(), s.order.end(), place) - s.order.begin();
    s.order.erase(s.order.begin() + at);
    s.order.insert(s.order.begin() + at + by, place);
  }
  return s;
}

bool write_test_recording(const std::string& dir, const run_info& info, const sent_frames& s, std::string* error) {
  std::filesystem::create_directories(dir);
  recording_options o;
  o.dir = dir;
  o.height = 64;
  const steady::time_point zero = steady::now();
  o.zero = recording_zero{zero, std::chrono::system_clock::now()};
  run_progress at_start;
  at_start.next = {s.first_place, 0};
  auto rec = recording::open(dir_open(dir), o, info, [at_start] { return at_start; }, error);
  if (!rec) return false;
  line_tracker t = tracker_create(info.lines);
  // Tracker and recording must begin at the same place.
  t.next = s.first_place;
  for (size_t k = 0; k < s.order.size(); ++k) {
    const std::vector<uint8_t> f = frame_sent_for(info, s.order[k]);
    // Arrival times are computed, not waited for: row 250 is stamped one second after zero.
    const auto at = std::chrono::duration<double>(static_cast<double>(k) * replay_test_period_s);
    rec->take_line({0, tracker_receive(&t, f[0]), f.data(), zero + std::chrono::duration_cast<steady::duration>(at)});
  }
  recording_summary summary;
  summary.stopped_by = "sweeps";
  summary.progress.next = {t.next, 0};
  if (rec->finish(summary) != 0) return *error = "the recording could not be finished", false;
  return true;
}
