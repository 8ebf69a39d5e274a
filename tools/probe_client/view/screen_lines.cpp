#include "view/screen_lines.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "receive/client_sweep.h"

namespace {

template <typename T>
void put(std::string* out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));  // the x86 and ARM hosts the tool runs on are little-endian
  out->append(bytes, sizeof(T));
}

double epoch_ms_of(steady::time_point arrival) {
  const auto system_now = std::chrono::system_clock::now();
  const auto age = steady::now() - arrival;
  return std::chrono::duration<double, std::milli>((system_now - age).time_since_epoch()).count();
}

}  // namespace

display_layout display_layout_of(int points, size_t max_points) {
  display_layout layout;
  if (points <= 0) return layout;
  const auto wanted = static_cast<int>(std::max<size_t>(max_points, 1));
  layout.bin = (points + wanted - 1) / wanted;
  layout.count = (points + layout.bin - 1) / layout.bin;
  return layout;
}

namespace {

// 20 log10 x = 20 / log2(10) x log2 x: log2f is several times cheaper than log10, for tens of
// thousands of lines a second.
uint16_t db_of(float peak) {
  const float level = peak > 1.0f ? 6.0205999f * 256.0f * std::log2(peak) : 0.0f;
  return static_cast<uint16_t>(std::min(65535.0f, level + 0.5f));
}

}  // namespace

void display_reduce(const float* samples, const float* envelope, int points, const display_layout& layout,
                    uint16_t* db, int16_t* raw) {
  if (layout.bin == 1) {
    // A bin per sample (lines of up to live_display_points): no search.
    for (int k = 0; k < std::min(points, layout.count); ++k) {
      db[k] = db_of(envelope[k]);
      raw[k] = static_cast<int16_t>(std::clamp(samples[k], -32768.0f, 32767.0f));
    }
    return;
  }
  for (int k = 0; k < layout.count; ++k) {
    const int first = k * layout.bin;
    const int last = std::min(points, first + layout.bin);
    float peak = 0.0f, strongest = 0.0f;
    for (int j = first; j < last; ++j) {
      peak = std::max(peak, envelope[j]);
      if (std::fabs(samples[j]) > std::fabs(strongest)) strongest = samples[j];
    }
    db[k] = db_of(peak);
    raw[k] = static_cast<int16_t>(std::clamp(strongest, -32768.0f, 32767.0f));
  }
}

void screen_lines::start(const run_info& info) {
  const std::lock_guard<std::mutex> hold(lock_);
  info_ = info;
  ++generation_;
  slots_.assign(2 * static_cast<size_t>(std::max(info.lines, 0)), slot{});
  newest_place_ = 0;
  layout_ = display_layout_of(info.points);
  version_.fetch_add(1, std::memory_order_release);
}

// The slot of a place: its place in the sweep's cycle there and back, so that the two lines an end
// of the sweep gets one after the other (no move between them) each have one; nullptr for a late
// frame behind the newest line of its position, which is passed over (and counted).
screen_lines::slot* screen_lines::slot_of(uint64_t place, bool line) {
  if (slots_.empty()) return nullptr;
  const uint64_t cycle = slots_.size();
  slot& s = slots_[place % cycle];
  const slot& mirror = slots_[cycle - 1 - place % cycle];
  if ((s.written != 0 && place < s.place) || (mirror.written != 0 && place < mirror.place)) {
    if (line) ++s.lines;
    return nullptr;
  }
  s.written = ++writes_;
  s.place = place;
  newest_place_ = std::max(newest_place_, place);
  version_.fetch_add(1, std::memory_order_release);
  return &s;
}

void screen_lines::add_line(uint64_t place, const uint8_t* frame, steady::time_point arrival) {
  const std::lock_guard<std::mutex> hold(lock_);
  slot* s = slot_of(place, true);
  if (s == nullptr) return;
  ++s->lines;
  s->lost = false;
  s->arrival = arrival;
  s->frame.assign(frame, frame + info_.frame_size);
}

void screen_lines::add_lost(uint64_t place) {
  const std::lock_guard<std::mutex> hold(lock_);
  slot* s = slot_of(place, false);
  if (s == nullptr) return;
  s->lost = true;
  s->arrival = steady::now();
}

void screen_lines::append_header(std::string* out, uint8_t kind, int line, uint64_t place, uint32_t count,
                                 double arrival_ms, uint8_t width) const {
  put<uint8_t>(out, kind);
  put<uint8_t>(out, width);
  put<uint16_t>(out, static_cast<uint16_t>(line));
  put<uint32_t>(out, taking_.id);
  const uint64_t sweep = taking_.lines > 0 ? place / static_cast<uint64_t>(taking_.lines) : 0;
  put<uint32_t>(out, static_cast<uint32_t>(std::min<uint64_t>(sweep, UINT32_MAX)));
  put<uint32_t>(out, count);
  put<double>(out, arrival_ms);
}

// A line's records from its frame: as it came (the envelope left to the page), or its envelope
// reduced to the display's bins and its raw samples for the A-line.
void screen_lines::make_records(slot* s, const taken& t, const uint8_t* frame) {
  const int line = static_cast<int>(t.position);
  const double arrival = epoch_ms_of(t.arrival);
  s->line_record.clear();
  s->raw_record.clear();
  if (envelope_in_page_) {
    // The samples as they came: the frame's elements after the line number, little-endian.
    const uint8_t width = taking_.sixteen ? 2 : 1;
    const size_t bytes = static_cast<size_t>(taking_.points) * width;
    append_header(&s->line_record, live_record_samples, line, t.place, static_cast<uint32_t>(taking_.points), arrival,
                  width);
    s->line_record.append(reinterpret_cast<const char*>(frame) + width, bytes);
    if (bytes % 2 != 0) s->line_record.push_back('\0');
    return;
  }
  const auto n = static_cast<size_t>(taking_.points);
  if (!plan_ || plan_->size() != n) plan_ = std::make_unique<envelope_plan>(n, fast_fft_size(n));
  samples_.resize(n);
  envelope_.resize(n);
  db_.resize(static_cast<size_t>(taking_layout_.count));
  raw_.resize(static_cast<size_t>(taking_layout_.count));
  frame_samples(frame, n, taking_.sixteen, samples_.data());
  plan_->run(samples_.data(), envelope_.data());
  display_reduce(samples_.data(), envelope_.data(), taking_.points, taking_layout_, db_.data(), raw_.data());
  const auto count = static_cast<uint32_t>(taking_layout_.count);
  append_header(&s->line_record, live_record_line, line, t.place, count, arrival);
  s->line_record.append(reinterpret_cast<const char*>(db_.data()), db_.size() * sizeof(uint16_t));
  append_header(&s->raw_record, live_record_raw, line, t.place, count, arrival);
  s->raw_record.append(reinterpret_cast<const char*>(raw_.data()), raw_.size() * sizeof(int16_t));
}

screen_lines::slot* screen_lines::slot_written(const taken& t) {
  if (slots_.empty()) return nullptr;
  slot& s = slots_[t.place % slots_.size()];
  return s.written == t.written ? &s : nullptr;
}

std::string screen_lines::take(screen_cursor* cursor) {
  const std::lock_guard<std::mutex> taking(take_lock_);
  if (cursor->version == version()) return {};
  uint64_t passed = 0;
  uint64_t generation = 0;
  taken_.clear();
  // The records of each position taken: the board's own when made already, else made here.
  std::vector<slot> records;
  size_t frame_size = 0;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    cursor->version = version();
    generation = generation_;
    // A page's first look: what came before it is not what it passed over.
    const bool fresh = !std::exchange(cursor->looked, true);
    if (cursor->generation != generation_) {
      cursor->generation = generation_;
      cursor->written.assign(slots_.size(), 0);
      cursor->lines.assign(slots_.size(), 0);
    }
    taking_ = info_;
    taking_layout_ = layout_;
    frame_size = info_.frame_size;
    frames_.clear();
    const size_t cycle = slots_.size();
    for (size_t p = 0; p < cycle / 2; ++p) {
      // A position's two slots: its newest change goes; the older one too while it lies within
      // the last sweep's worth of places (near the ends of the sweep a position comes again a few
      // lines later: a page that keeps up draws both).
      const size_t a = p, b = cycle - 1 - p;
      const bool changed_a = slots_[a].written != cursor->written[a], changed_b = slots_[b].written != cursor->written[b];
      size_t newest = a;
      if (changed_b && (!changed_a || slots_[b].written > slots_[a].written)) newest = b;
      const size_t older = newest == a ? b : a;
      uint64_t lines = 0;
      for (const size_t k : {a, b}) lines += slots_[k].lines - cursor->lines[k];
      uint64_t sent = 0;
      const auto take_slot = [&](size_t k) {
        const slot& s = slots_[k];
        taken_.push_back({p, s.written, s.lost, s.place, s.arrival});
        slot copy;
        if (!s.lost && s.made == s.written) {
          copy.line_record = s.line_record;
          copy.raw_record = s.raw_record;
        } else if (!s.lost) {
          frames_.insert(frames_.end(), s.frame.begin(), s.frame.end());
          copy.frame.assign(1, 0);  // marks a frame in frames_, in the order taken
        }
        sent += s.lost ? 0 : 1;
        records.push_back(std::move(copy));
      };
      const bool changed_older = newest == a ? changed_b : changed_a;
      if (changed_older && slots_[older].place + cycle / 2 > newest_place_) take_slot(older);
      if (changed_a || changed_b) take_slot(newest);
      if (!fresh) passed += lines - std::min(lines, sent);
      for (const size_t k : {a, b}) {
        cursor->written[k] = slots_[k].written;
        cursor->lines[k] = slots_[k].lines;
      }
    }
  }
  if (taken_.empty() && passed == 0) return {};
  // Made outside the board's lock, so the receiving thread never waits for an envelope.
  size_t next_frame = 0;
  std::vector<size_t> made;
  for (size_t k = 0; k < taken_.size(); ++k) {
    if (records[k].frame.empty()) continue;
    make_records(&records[k], taken_[k], frames_.data() + next_frame * frame_size);
    ++next_frame;
    if (!envelope_in_page_) made.push_back(k);
  }
  if (!made.empty()) {
    // Kept for the other pages, unless a newer line or run took the place meanwhile.
    const std::lock_guard<std::mutex> hold(lock_);
    for (const size_t k : made) {
      if (generation != generation_) break;
      slot* s = slot_written(taken_[k]);
      if (s == nullptr) continue;
      s->made = s->written;
      s->line_record = records[k].line_record;
      s->raw_record = records[k].raw_record;
    }
  }
  std::vector<size_t> order(taken_.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [this](size_t a, size_t b) { return taken_[a].written < taken_[b].written; });
  std::string out;
  if (passed > 0) append_header(&out, live_record_passed, 0, 0, static_cast<uint32_t>(std::min<uint64_t>(passed, UINT32_MAX)), 0.0);
  const std::string* newest_raw = nullptr;
  for (const size_t k : order) {
    if (taken_[k].lost) {
      append_header(&out, live_record_lost, static_cast<int>(taken_[k].position), taken_[k].place, 0,
                    epoch_ms_of(taken_[k].arrival));
      continue;
    }
    out += records[k].line_record;
    if (!records[k].raw_record.empty()) newest_raw = &records[k].raw_record;
  }
  if (newest_raw != nullptr) out += *newest_raw;
  return out;
}
