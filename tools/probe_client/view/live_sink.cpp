#include "view/live_sink.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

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

void display_reduce(const float* samples, const float* envelope, int points, const display_layout& layout,
                    uint16_t* db, int16_t* raw) {
  for (int k = 0; k < layout.count; ++k) {
    const int first = k * layout.bin;
    const int last = std::min(points, first + layout.bin);
    float peak = 0.0f, strongest = 0.0f;
    for (int j = first; j < last; ++j) {
      peak = std::max(peak, envelope[j]);
      if (std::fabs(samples[j]) > std::fabs(strongest)) strongest = samples[j];
    }
    // 20 log10 x = 20 / log2(10) x log2 x: log2f is several times cheaper than log10, for a
    // thousand lines a second.
    const float level = peak > 1.0f ? 6.0205999f * 256.0f * std::log2(peak) : 0.0f;
    db[k] = static_cast<uint16_t>(std::min(65535.0f, level + 0.5f));
    raw[k] = static_cast<int16_t>(std::clamp(strongest, -32768.0f, 32767.0f));
  }
}

void live_sink::run_started(const run_info& info) {
  info_ = info;
  running_ = true;
  layout_ = display_layout_of(info.points);
  if (!envelope_in_page_ && (!plan_ || plan_->size() != static_cast<size_t>(info.points))) {
    const auto n = static_cast<size_t>(info.points);
    plan_ = std::make_unique<envelope_plan>(n, fast_fft_size(n));
  }
  samples_.assign(static_cast<size_t>(info.points), 0.0f);
  envelope_.assign(static_cast<size_t>(info.points), 0.0f);
  db_.assign(static_cast<size_t>(layout_.count), 0);
  raw_.assign(static_cast<size_t>(layout_.count), 0);
  store_ = sweep_store_create(info.lines, info.points);
  latest_raw_.clear();
}

void live_sink::run_ended() { running_ = false; }

void live_sink::append_header(std::string* out, uint8_t kind, int line, uint64_t place, uint32_t count,
                              double arrival_ms, uint8_t width) const {
  put<uint8_t>(out, kind);
  put<uint8_t>(out, width);
  put<uint16_t>(out, static_cast<uint16_t>(line));
  put<uint32_t>(out, info_.id);
  put<uint32_t>(out, static_cast<uint32_t>(std::min<uint64_t>(place / info_.lines, UINT32_MAX)));
  put<uint32_t>(out, count);
  put<double>(out, arrival_ms);
}

void live_sink::take_line(const line_event& e) {
  if (!running_ || e.port != 0 || e.place == no_place) return;
  frame_samples(e.frame, samples_.size(), info_.sixteen, samples_.data());
  sweep_store_add(&*store_, e.place, samples_.data());
  const int line = sequence_line(e.place, info_.lines);
  if (envelope_in_page_) {
    // The samples as they came: the frame's elements after the line number, little-endian.
    const uint8_t width = info_.sixteen ? 2 : 1;
    const size_t bytes = static_cast<size_t>(info_.points) * width;
    append_header(&records_, live_record_samples, line, e.place, static_cast<uint32_t>(info_.points),
                  epoch_ms_of(e.arrival), width);
    records_.append(reinterpret_cast<const char*>(e.frame) + width, bytes);
    if (bytes % 2 != 0) records_.push_back('\0');
    return;
  }
  plan_->run(samples_.data(), envelope_.data());
  display_reduce(samples_.data(), envelope_.data(), info_.points, layout_, db_.data(), raw_.data());
  const auto count = static_cast<uint32_t>(layout_.count);
  const double arrival = epoch_ms_of(e.arrival);
  append_header(&records_, live_record_line, line, e.place, count, arrival);
  records_.append(reinterpret_cast<const char*>(db_.data()), db_.size() * sizeof(uint16_t));
  // Only the latest line is drawn as an A-line: its raw samples go once per message.
  latest_raw_.clear();
  append_header(&latest_raw_, live_record_raw, line, e.place, count, arrival);
  latest_raw_.append(reinterpret_cast<const char*>(raw_.data()), raw_.size() * sizeof(int16_t));
}

void live_sink::place_lost(int port, uint64_t place) {
  if (!running_ || port != 0) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  append_header(&records_, live_record_lost, sequence_line(place, info_.lines), place, 0,
                std::chrono::duration<double, std::milli>(now).count());
}

std::string live_sink::take_records() {
  records_ += latest_raw_;
  latest_raw_.clear();
  std::string taken = std::exchange(records_, std::string());
  records_.reserve(taken.size());
  return taken;
}

const sweep_image* live_sink::snapshot_sweep() const {
  if (!store_) return nullptr;
  // A sweep passed over whole (the first, when the view began mid-sweep) shows nothing.
  const sweep_image* done = last_complete_sweep(*store_);
  if (done != nullptr && std::find(done->present.begin(), done->present.end(), 1) != done->present.end()) return done;
  return store_->current.sweep != no_place ? &store_->current : nullptr;
}
