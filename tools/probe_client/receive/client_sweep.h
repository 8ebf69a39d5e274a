#pragma once

// The order in which line frames leave the firmware, and what a receiver learns from the line
// number of each frame that arrives: lost and late frames, and the sweeps they make up.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// Frames of a run are numbered by their place in the sweep order, from 0: with L lines the places
// 0..L-1 carry lines 0..L-1, places L..2L-1 lines L-1..0, and so on. Sweep k is places kL..kL+L-1.
int sequence_line(uint64_t place, int lines);

// Loss accounting of one port.
struct line_tracker {
  int lines = 0;
  uint64_t next = 0;              // the place the next frame should have
  std::deque<uint64_t> missing;   // places passed over, recent ones only, oldest first
  uint64_t received = 0;
  uint64_t lost = 0;              // places passed over and not (yet) filled by a late frame
  uint64_t out_of_order = 0;      // frames that came after a later one
  uint64_t bad = 0;               // wrong length, or a line number the sweep does not have
};

constexpr uint64_t no_place = UINT64_MAX;

line_tracker tracker_create(int lines);
// Places a frame with line number `line` in the sweep order and counts what that tells. A frame
// whose line is expected next takes the next place; otherwise it is either late (it fills the
// nearest missing place with that line) or frames in between were lost, whichever is the shorter
// explanation. Returns its place, or no_place for a bad line number (counted as bad).
// A run of more than 2L lost frames in a row cannot be told from a shorter one.
uint64_t tracker_receive(line_tracker* t, int line);
void tracker_bad_frame(line_tracker* t);

// The samples of the sweeps, to draw the last complete one.
struct sweep_image {
  uint64_t sweep = no_place;
  std::vector<float> samples;  // lines x points, line-major
  std::vector<uint8_t> present;  // per line
};

struct sweep_store {
  int lines = 0;
  int points = 0;
  sweep_image current;
  sweep_image previous;
  uint64_t furthest = 0;  // one past the furthest place seen
};

sweep_store sweep_store_create(int lines, int points);
// Keeps the samples of one frame at its place (`samples` holds N values, element 1 on).
void sweep_store_add(sweep_store* store, uint64_t place, const float* samples);
// The last sweep whose every place has been passed, lost lines marked absent; nullptr if none.
const sweep_image* last_complete_sweep(const sweep_store& store);

// Cuts frames of a fixed size from a TCP byte stream that arrives in pieces of any size.
struct frame_cutter {
  size_t frame_size = 0;
  std::vector<uint8_t> partial;
};
// Calls `take(frame pointer)` for every frame completed by the new bytes.
template <typename Take>
void cutter_feed(frame_cutter* cutter, const uint8_t* bytes, size_t count, Take take) {
  while (count > 0) {
    if (cutter->partial.empty() && count >= cutter->frame_size) {
      take(bytes);
      bytes += cutter->frame_size;
      count -= cutter->frame_size;
      continue;
    }
    const size_t want = cutter->frame_size - cutter->partial.size();
    const size_t n = count < want ? count : want;
    cutter->partial.insert(cutter->partial.end(), bytes, bytes + n);
    bytes += n;
    count -= n;
    if (cutter->partial.size() == cutter->frame_size) {
      take(cutter->partial.data());
      cutter->partial.clear();
    }
  }
}

// The line number of a frame: byte 0 unsigned, or the little-endian word 0.
int frame_line(const uint8_t* frame, bool sixteen_bit);
// Sample j of a frame (element j + 1): a signed byte, or a little-endian signed word.
inline int16_t frame_sample(const uint8_t* frame, size_t j, bool sixteen_bit) {
  if (!sixteen_bit) return static_cast<int8_t>(frame[j + 1]);
  const size_t k = 2 * (j + 1);
  return static_cast<int16_t>(static_cast<uint16_t>(frame[k] | (frame[k + 1] << 8)));
}
// Elements 1..N of a frame as floats.
void frame_samples(const uint8_t* frame, size_t points, bool sixteen_bit, float* out);
