/*
 * Rebuilds the order of a back-and-forth sweep from nothing but the line number each frame
 * carries, and files samples by sweep. A tracker turns a line number into a place that counts up
 * through the run, settling whether a frame is on time, late or follows a loss. The sweep store
 * takes such a place, never no_place, and keeps two neighbouring sweeps so that late lines can
 * still land.
 */
#include "receive/client_sweep.h"

#include <algorithm>

int sequence_line(uint64_t place, int lines) {
  const uint64_t cycle = 2 * static_cast<uint64_t>(lines);
  const auto p = static_cast<int>(place % cycle);
  return p < lines ? p : 2 * lines - 1 - p;
}

line_tracker tracker_create(int lines) {
  line_tracker t;
  t.lines = lines;
  return t;
}

void tracker_bad_frame(line_tracker* t) { ++t->bad; }

uint64_t tracker_receive(line_tracker* t, int line) {
  if (line < 0 || line >= t->lines) {
    ++t->bad;
    return no_place;
  }
  ++t->received;
  // Each valid line occurs twice in a cycle, so after the range check above the search ends with
  // ahead below cycle.
  const uint64_t cycle = 2 * static_cast<uint64_t>(t->lines);
  uint64_t ahead = 0;
  while (ahead < cycle && sequence_line(t->next + ahead, t->lines) != line) ++ahead;
  if (ahead > 0) {
    // A late frame fills the nearest earlier gap that carries its line, if that gap is closer
    // behind than the next place with its line lies ahead.
    for (auto it = t->missing.rbegin(); it != t->missing.rend(); ++it) {
      if (sequence_line(*it, t->lines) != line) continue;
      if (t->next - *it <= ahead) {
        const uint64_t place = *it;
        // A reverse iterator's base() points one element further on, hence the step before
        // converting.
        t->missing.erase(std::next(it).base());
        --t->lost;
        ++t->out_of_order;
        return place;
      }
      break;
    }
    // next never moves back, so appending keeps missing in ascending order, which the search from
    // the back and the trimming at the front rely on.
    for (uint64_t p = t->next; p < t->next + ahead; ++p) t->missing.push_back(p);
    t->lost += ahead;
  }
  const uint64_t place = t->next + ahead;
  t->next = place + 1;
  // Gaps further back than a whole cycle are taken as lost for good.
  while (!t->missing.empty() && t->missing.front() + cycle < t->next) t->missing.pop_front();
  return place;
}

namespace {

sweep_image empty_sweep(uint64_t sweep, int lines, int points) {
  sweep_image image;
  image.sweep = sweep;
  image.samples.assign(static_cast<size_t>(lines) * static_cast<size_t>(points), 0.0f);
  image.present.assign(static_cast<size_t>(lines), 0);
  return image;
}

}  // namespace

sweep_store sweep_store_create(int lines, int points) {
  sweep_store store;
  store.lines = lines;
  store.points = points;
  return store;
}

void sweep_store_add(sweep_store* store, uint64_t place, const float* samples) {
  const uint64_t sweep = place / static_cast<uint64_t>(store->lines);
  store->furthest = std::max(store->furthest, place + 1);
  if (store->current.sweep == no_place || sweep > store->current.sweep) {
    // A jump from sweep 2 to 5 makes previous a blank sweep 4, so stale samples are not shown as
    // the latest sweep.
    if (store->current.sweep != no_place && sweep == store->current.sweep + 1)
      store->previous = std::move(store->current);
    else if (sweep > 0)
      store->previous = empty_sweep(sweep - 1, store->lines, store->points);  // wholly lost
    store->current = empty_sweep(sweep, store->lines, store->points);
  }
  sweep_image* target = nullptr;
  if (sweep == store->current.sweep) target = &store->current;
  if (sweep == store->previous.sweep) target = &store->previous;
  if (target == nullptr) return;  // later than the sweeps kept
  const int line = sequence_line(place, store->lines);
  std::copy(samples, samples + store->points,
            target->samples.begin() + static_cast<ptrdiff_t>(line) * store->points);
  target->present[static_cast<size_t>(line)] = 1;
}

// The pointer leads into the store, and a later sweep_store_add may change or replace what it
// shows.
const sweep_image* last_complete_sweep(const sweep_store& store) {
  if (store.current.sweep == no_place) return nullptr;
  // With 4 lines, sweep 1 is complete once furthest reaches 8. If place 7 is lost, that happens
  // only when a frame of a later sweep arrives.
  if (store.furthest >= (store.current.sweep + 1) * static_cast<uint64_t>(store.lines)) return &store.current;
  if (store.previous.sweep != no_place) return &store.previous;
  return nullptr;
}

int frame_line(const uint8_t* frame, bool sixteen_bit) {
  return sixteen_bit ? frame[0] | (frame[1] << 8) : frame[0];
}

void frame_samples(const uint8_t* frame, size_t points, bool sixteen_bit, float* out) {
  for (size_t j = 0; j < points; ++j) out[j] = frame_sample(frame, j, sixteen_bit);
}
