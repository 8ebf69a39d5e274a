#include "sinks/bmode/bmode.h"

#include <algorithm>
#include <vector>
#include <thread>
#include <functional>
#include <condition_variable>
#include <atomic>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

#include <fftw3.h>
#include <png.h>

#include "common/unique_fd.h"

namespace {

constexpr double degrees = M_PI / 180.0;
constexpr uint8_t sector_outline = 96;

// FFTW's planner is not thread-safe (running a plan is, on any arrays of the planned alignment),
// and pictures are made on more than one thread. Declared before the caches, so it outlives them.
std::mutex planner;

// The last few values made for a key, shared by every thread: a key seen again gets the same value.
template <typename Key, typename Value>
class recent_values {
 public:
  explicit recent_values(size_t keep) : keep_(keep) {}
  std::shared_ptr<const Value> find(const Key& key) {
    const std::lock_guard<std::mutex> hold(lock_);
    for (auto at = entries_.begin(); at != entries_.end(); ++at)
      if (at->first == key) {
        auto entry = std::move(*at);
        entries_.erase(at);
        entries_.push_front(std::move(entry));
        return entries_.front().second;
      }
    return nullptr;
  }
  void add(const Key& key, std::shared_ptr<const Value> value) {
    const std::lock_guard<std::mutex> hold(lock_);
    entries_.emplace_front(key, std::move(value));
    if (entries_.size() > keep_) entries_.pop_back();
  }

 private:
  std::mutex lock_;
  std::deque<std::pair<Key, std::shared_ptr<const Value>>> entries_;
  size_t keep_;
};

}  // namespace

// ---- envelope ----

// The two real FFTs of one length that make a line's Hilbert transform: forward, then back from
// the half spectrum turned by -90 degrees.
struct hilbert_plans {
  explicit hilbert_plans(size_t m);
  ~hilbert_plans();
  hilbert_plans(const hilbert_plans&) = delete;
  hilbert_plans& operator=(const hilbert_plans&) = delete;
  fftwf_plan forward = nullptr;
  fftwf_plan backward = nullptr;
};

hilbert_plans::hilbert_plans(size_t m) {
  const int size = static_cast<int>(m);
  float* line = fftwf_alloc_real(m);
  fftwf_complex* half = fftwf_alloc_complex(m / 2 + 1);
  {
    const std::lock_guard<std::mutex> hold(planner);
    if (line != nullptr && half != nullptr) {
      forward = fftwf_plan_dft_r2c_1d(size, line, half, FFTW_ESTIMATE);
      backward = fftwf_plan_dft_c2r_1d(size, half, line, FFTW_ESTIMATE);
    }
  }
  fftwf_free(line);
  fftwf_free(half);
}

hilbert_plans::~hilbert_plans() {
  const std::lock_guard<std::mutex> hold(planner);
  if (forward != nullptr) fftwf_destroy_plan(forward);
  if (backward != nullptr) fftwf_destroy_plan(backward);
}

namespace {

// A few line lengths are in use at a time (a run's, and the one before a settings change).
recent_values<size_t, hilbert_plans> hilbert_cache(8);

std::shared_ptr<const hilbert_plans> hilbert_plans_for(size_t m) {
  if (auto known = hilbert_cache.find(m)) return known;
  auto made = std::make_shared<const hilbert_plans>(m);
  if (made->forward == nullptr || made->backward == nullptr) return nullptr;
  hilbert_cache.add(m, made);
  return made;
}

}  // namespace

void envelope_plan::buffer_free::operator()(void* p) const { fftwf_free(p); }

envelope_plan::envelope_plan(size_t n, size_t fft_size)
    : n_(n),
      fft_(std::max(n, fft_size)),
      in_(fftwf_alloc_real(std::max<size_t>(fft_, 1))),
      spectrum_(fftwf_alloc_complex(fft_ / 2 + 1)),
      hilbert_(fftwf_alloc_real(std::max<size_t>(fft_, 1))) {
  if (n >= 2) plans_ = hilbert_plans_for(fft_);
}

envelope_plan::~envelope_plan() = default;

namespace {

// Four sums side by side: one sum waits for each addition, four keep the adder busy.
double mean_of(const float* line, size_t n) {
  double sum[4] = {0, 0, 0, 0};
  size_t k = 0;
  for (; k + 4 <= n; k += 4)
    for (size_t j = 0; j < 4; ++j) sum[j] += line[k + j];
  for (; k < n; ++k) sum[0] += line[k];
  return (sum[0] + sum[1] + sum[2] + sum[3]) / static_cast<double>(n);
}

double mean_of(const int16_t* line, size_t n) {
  int64_t sum = 0;
  for (size_t k = 0; k < n; ++k) sum += line[k];
  return static_cast<double>(sum) / static_cast<double>(n);
}

}  // namespace

// Leaves the line less its mean, padded with zeros, in in_ and its Hilbert transform times the
// FFT length in hilbert_: the analytic signal is in_ + i hilbert_ / m.
template <typename Sample>
void envelope_plan::transform(const Sample* line) {
  const size_t n = n_, m = fft_;
  const double mean = mean_of(line, n);
  float* in = in_.get();
  for (size_t k = 0; k < n; ++k) in[k] = static_cast<float>(line[k] - mean);
  std::fill(in + n, in + m, 0.0f);
  fftwf_execute_dft_r2c(plans_->forward, in_.get(), spectrum_.get());
  // The positive frequencies turned by -90 degrees; DC and Nyquist have no Hilbert transform.
  spectrum_[0][0] = spectrum_[0][1] = 0.0f;
  for (size_t k = 1; k < (m + 1) / 2; ++k) {
    const float re = spectrum_[k][0];
    spectrum_[k][0] = spectrum_[k][1];
    spectrum_[k][1] = -re;
  }
  if (m % 2 == 0) spectrum_[m / 2][0] = spectrum_[m / 2][1] = 0.0f;
  fftwf_execute_dft_c2r(plans_->backward, spectrum_.get(), hilbert_.get());
}

void envelope_plan::run(const float* line, float* out) {
  if (!plans_) {
    std::fill(out, out + n_, 0.0f);
    return;
  }
  transform(line);
  const float scale = 1.0f / static_cast<float>(fft_);
  for (size_t k = 0; k < n_; ++k) {
    const float h = hilbert_[k] * scale;
    out[k] = std::sqrt(in_[k] * in_[k] + h * h);
  }
}

namespace {

// The analytic signal's squared magnitude from what envelope_plan::transform left; its largest value.
float power_of(const float* in, const float* hilbert, size_t n, size_t m, float* out) {
  const float scale = 1.0f / static_cast<float>(m);
  // Powers are never negative, and such floats order as their bits do: an integer maximum, which
  // the compiler vectorizes (a float one it may not, for NaN's sake).
  uint32_t peak = 0;
  for (size_t k = 0; k < n; ++k) {
    const float h = hilbert[k] * scale;
    out[k] = in[k] * in[k] + h * h;
    peak = std::max(peak, std::bit_cast<uint32_t>(out[k]));
  }
  return std::bit_cast<float>(peak);
}

}  // namespace

float envelope_plan::run_power(const float* line, float* out) {
  if (!plans_) {
    std::fill(out, out + n_, 0.0f);
    return 0.0f;
  }
  transform(line);
  return power_of(in_.get(), hilbert_.get(), n_, fft_, out);
}

float envelope_plan::run_power(const int16_t* line, float* out) {
  if (!plans_) {
    std::fill(out, out + n_, 0.0f);
    return 0.0f;
  }
  transform(line);
  return power_of(in_.get(), hilbert_.get(), n_, fft_, out);
}

size_t fast_fft_size(size_t n) {
  for (size_t m = std::max<size_t>(n, 1);; ++m) {
    size_t rest = m;
    for (size_t p : {2, 3, 5, 7})
      while (rest % p == 0) rest /= p;
    if (rest == 1) return m;
  }
}

std::vector<float> envelope(const std::vector<float>& line) {
  std::vector<float> out(line.size(), 0.0f);
  envelope_plan(line.size()).run(line.data(), out.data());
  return out;
}

// ---- log compression ----

namespace {

// log2 of a positive normal float to about 1e-7: x = 2^e m with m in [1/sqrt 2, sqrt 2), and
// log2 m = 2 / ln 2 atanh z, z = (m - 1) / (m + 1) at most 0.172, by its series to z^7. Zero and
// subnormals come out near -127. No branch, so the compiler runs it four or eight samples at once.
inline float fast_log2(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const int32_t e = static_cast<int32_t>(bits - 0x3f3504f3u) >> 23;
  const float m = std::bit_cast<float>(bits - (static_cast<uint32_t>(e) << 23));
  const float z = (m - 1.0f) / (m + 1.0f);
  const float z2 = z * z;
  constexpr float c = 2.0f / static_cast<float>(M_LN2);
  const float series = z * (c + z2 * (c / 3.0f + z2 * (c / 5.0f + z2 * (c / 7.0f))));
  return static_cast<float>(e) + series;
}

}  // namespace

void log_compress_powers(const float* power, size_t n, float reference_power, float range_db, uint8_t* grey) {
  if (!(reference_power > 0.0f) || !(range_db > 0.0f)) {
    std::fill(grey, grey + n, 0);
    return;
  }
  // grey = (10 log10(p / reference) + range) / range x 255 = slope log2 p + offset
  const double slope = 255.0 * 10.0 * std::log10(2.0) / range_db;
  const auto a = static_cast<float>(slope);
  // Half a level more, so that truncation rounds.
  const auto b = static_cast<float>(255.5 - slope * std::log2(static_cast<double>(reference_power)));
  for (size_t k = 0; k < n; ++k) {
    const float level = a * fast_log2(power[k]) + b;
    // max(0, NaN) is 0: black.
    grey[k] = static_cast<uint8_t>(static_cast<int32_t>(std::min(std::max(0.0f, level), 255.5f)));
  }
}

uint8_t log_compress(float value, float reference, float range_db) {
  if (!(value > 0.0f) || !(reference > 0.0f)) return 0;
  const float power = value * value;
  uint8_t grey = 0;
  log_compress_powers(&power, 1, reference * reference, range_db, &grey);
  return grey;
}

// ---- scan conversion ----

void pixel_of(const sector_geometry& g, const grey_image& image, double line, double sample, double* x,
              double* y) {
  const double r = g.first_depth_m + sample * g.depth_step_m;
  const double theta = line_angle_deg(g, line) * degrees;
  *x = image.apex_x + r * std::sin(theta) / image.pixel_m;
  *y = image.apex_y + r * std::cos(theta) / image.pixel_m;
}

namespace {

// The picture's size, pixel and apex for a sector drawn `height` pixels tall; no pixels yet.
grey_image picture_frame(const sector_geometry& g, int height) {
  grey_image image;
  const double r_min = g.first_depth_m;
  const double r_max = g.first_depth_m + (g.points - 1) * g.depth_step_m;
  // Half a line beyond each outer line belongs to it.
  const double first = line_angle_deg(g, -0.5);
  const double last = line_angle_deg(g, g.lines - 0.5);

  // The bounding box of the sector and the apex.
  double x_min = 0, x_max = 0, y_min = 0, y_max = 0;
  auto include = [&](double theta_deg, double r) {
    const double x = r * std::sin(theta_deg * degrees), y = r * std::cos(theta_deg * degrees);
    x_min = std::min(x_min, x), x_max = std::max(x_max, x);
    y_min = std::min(y_min, y), y_max = std::max(y_max, y);
  };
  for (double r : {r_min, r_max}) {
    include(first, r);
    include(last, r);
  }
  for (double axis = -360.0; axis <= 360.0; axis += 90.0)
    if (axis > first && axis < last) include(axis, r_max);

  image.height = height;
  image.pixel_m = (y_max - y_min) > 1e-9 ? (y_max - y_min) / (height - 1) : 1e-4;
  image.width = static_cast<int>(std::ceil((x_max - x_min) / image.pixel_m)) + 1;
  image.width = std::clamp(image.width, 1, 8 * height);
  image.apex_x = 0.0 - x_min / image.pixel_m;  // never -0
  image.apex_y = 0.0 - y_min / image.pixel_m;
  return image;
}

// Where one pixel inside the sector takes its level from: grey[near] and grey[near + step] blended
// by `ws` along the line, the same on the second nearest line at `other`, the two blended by `wu`.
struct scan_tap {
  uint32_t near;
  uint32_t other;
  float ws;
  float wu;
};

// Pixels start .. start + count - 1 of one row lie inside the sector, one tap each, in order.
struct scan_run {
  uint32_t start;
  uint32_t count;
};

// The taps of rows y0 .. y1 - 1 of a picture, with what they do not cover: black and the outline.
struct scan_rows {
  int y0 = 0, y1 = 0;
  uint32_t step = 1;  // from a sample to the next; 0 for lines of one sample
  std::vector<uint8_t> background;  // rows y0 .. y1 - 1
  std::vector<scan_run> runs;       // pixel indices from row y0 on
  std::vector<scan_tap> taps;
  std::vector<std::array<uint16_t, 2>> tap_lines;  // near and other line of each tap
};

// Line counts come from one byte of the settings; taps keep them in 16 bits.
constexpr int scan_lines_max = 65535;

scan_rows scan_rows_of(const sector_geometry& g, const grey_image& image, int y0, int y1) {
  scan_rows rows;
  rows.y0 = y0;
  rows.y1 = y1;
  rows.step = g.points > 1 ? 1 : 0;
  const auto width = static_cast<size_t>(image.width);
  rows.background.assign(width * static_cast<size_t>(y1 - y0), 0);
  const double r_min = g.first_depth_m;
  const auto points = static_cast<uint32_t>(g.points);
  for (int py = y0; py < y1; ++py) {
    bool in_run = false;
    for (int px = 0; px < image.width; ++px) {
      const size_t index = static_cast<size_t>(py - y0) * width + static_cast<size_t>(px);
      const double x = (px - image.apex_x) * image.pixel_m;
      const double y = (py - image.apex_y) * image.pixel_m;
      const double r = std::hypot(x, y);
      const double theta = std::atan2(x, y) / degrees;
      const double u = theta / g.per_line_deg + (g.lines - 1) / 2.0;
      const double s = g.depth_step_m > 0 ? (r - r_min) / g.depth_step_m : 0.0;
      if (u < -0.5 || u > g.lines - 0.5 || s < -0.5 || s > g.points - 0.5) {
        in_run = false;
        // A thin outline shows the sector's shape even where no echo comes back.
        const double du = r > 0 ? image.pixel_m / (r * g.per_line_deg * degrees) : 0.0;
        const double ds = g.depth_step_m > 0 ? image.pixel_m / g.depth_step_m : 0.0;
        if (u >= -0.5 - du && u <= g.lines - 0.5 + du && s >= -0.5 - ds && s <= g.points - 0.5 + ds)
          rows.background[index] = sector_outline;
        continue;
      }
      if (!in_run) rows.runs.push_back({static_cast<uint32_t>(index), 0});
      in_run = true;
      ++rows.runs.back().count;

      const int nearest = std::clamp(static_cast<int>(std::lround(u)), 0, g.lines - 1);
      int other = u > nearest ? nearest + 1 : nearest - 1;
      float wu = static_cast<float>(std::fabs(u - nearest));
      if (other < 0 || other >= g.lines) other = nearest, wu = 0.0f;
      int j0 = std::clamp(static_cast<int>(std::floor(s)), 0, g.points - 1);
      float ws = static_cast<float>(std::clamp(s - j0, 0.0, 1.0));
      if (j0 == g.points - 1) {
        // Beyond the last sample it holds: the last pair, all of its second.
        if (g.points > 1) j0 = g.points - 2, ws = 1.0f;
        else ws = 0.0f;
      }
      const auto at = [&](int line) { return static_cast<uint32_t>(line) * points + static_cast<uint32_t>(j0); };
      rows.taps.push_back({at(nearest), at(other), ws, wu});
      rows.tap_lines.push_back({static_cast<uint16_t>(nearest), static_cast<uint16_t>(other)});
    }
  }
  return rows;
}

// Fills the rows' pixels of `pixels` (the whole picture's) from grey levels.
void scan_rows_draw(const scan_rows& rows, const grey_image& frame, const uint8_t* grey,
                    const std::vector<uint8_t>& present, uint8_t* pixels) {
  uint8_t* band = pixels + static_cast<size_t>(rows.y0) * static_cast<size_t>(frame.width);
  std::memcpy(band, rows.background.data(), rows.background.size());
  const uint32_t step = rows.step;
  const scan_tap* tap = rows.taps.data();
  const bool all_present = std::find(present.begin(), present.end(), 0) == present.end();
  if (all_present) {
    for (const scan_run& run : rows.runs) {
      uint8_t* out = band + run.start;
      for (uint32_t k = 0; k < run.count; ++k, ++tap) {
        const float a0 = grey[tap->near], a1 = grey[tap->near + step];
        const float b0 = grey[tap->other], b1 = grey[tap->other + step];
        const float a = a0 + tap->ws * (a1 - a0);
        const float b = b0 + tap->ws * (b1 - b0);
        out[k] = static_cast<uint8_t>(a + tap->wu * (b - a) + 0.5f);
      }
    }
    return;
  }
  // A lost line stays black, and its neighbours do not blend with it.
  const std::array<uint16_t, 2>* lines = rows.tap_lines.data();
  for (const scan_run& run : rows.runs) {
    uint8_t* out = band + run.start;
    for (uint32_t k = 0; k < run.count; ++k, ++tap, ++lines) {
      if (!present[(*lines)[0]]) continue;
      const float a0 = grey[tap->near], a1 = grey[tap->near + step];
      float v = a0 + tap->ws * (a1 - a0);
      if (present[(*lines)[1]]) {
        const float b0 = grey[tap->other], b1 = grey[tap->other + step];
        v += tap->wu * (b0 + tap->ws * (b1 - b0) - v);
      }
      out[k] = static_cast<uint8_t>(v + 0.5f);
    }
  }
}

// Everything a picture of one geometry and height needs but its levels.
struct scan_table {
  grey_image frame;  // size, pixel and apex; no pixels
  scan_rows rows;    // all of them
};

struct scan_key {
  sector_geometry geometry;
  int height;
  bool operator==(const scan_key&) const = default;
};

// A table takes some 20 bytes per pixel. Those of pictures as large as a screen are kept (a few,
// for the heights in use: the viewers', the snapshot's); a larger picture makes its taps band by
// band and keeps none.
constexpr size_t scan_table_bytes_kept = 24u << 20;
constexpr size_t scan_band_bytes = 4u << 20;
constexpr size_t scan_tap_bytes = sizeof(scan_tap) + sizeof(std::array<uint16_t, 2>) + 1;
recent_values<scan_key, scan_table> scan_cache(3);

}  // namespace

grey_image scan_convert(const sector_geometry& g, const std::vector<uint8_t>& grey,
                        const std::vector<uint8_t>& present, int height) {
  if (g.lines < 1 || g.lines > scan_lines_max || g.points < 1 || height < 2) return {};
  const scan_key key{g, height};
  std::shared_ptr<const scan_table> table = scan_cache.find(key);
  grey_image image = table ? table->frame : picture_frame(g, height);
  image.pixels.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
  if (table) {
    scan_rows_draw(table->rows, image, grey.data(), present, image.pixels.data());
    return image;
  }
  const size_t bytes = image.pixels.size() * scan_tap_bytes;
  if (bytes <= scan_table_bytes_kept) {
    auto made = std::make_shared<scan_table>();
    made->frame = image;
    made->frame.pixels.clear();
    made->rows = scan_rows_of(g, image, 0, image.height);
    scan_rows_draw(made->rows, image, grey.data(), present, image.pixels.data());
    scan_cache.add(key, std::move(made));
    return image;
  }
  const int band = static_cast<int>(std::max<size_t>(1, scan_band_bytes / (static_cast<size_t>(image.width) * scan_tap_bytes)));
  for (int y0 = 0; y0 < image.height; y0 += band) {
    const scan_rows rows = scan_rows_of(g, image, y0, std::min(image.height, y0 + band));
    scan_rows_draw(rows, image, grey.data(), present, image.pixels.data());
  }
  return image;
}

// ---- PNG ----

std::string encode_png(const grey_image& image, std::string* bytes) {
  if (image.width < 1 || image.height < 1) return "empty image";
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr) == 0) {
    std::string message = png.message;
    png_image_free(&png);
    return message;
  }
  bytes->resize(size);
  if (png_image_write_to_memory(&png, bytes->data(), &size, 0, image.pixels.data(), 0, nullptr) == 0) {
    std::string message = png.message;
    png_image_free(&png);
    return message;
  }
  bytes->resize(size);
  return "";
}

std::string write_png(const std::string& path, const grey_image& image) {
  std::string bytes;
  if (std::string problem = encode_png(image, &bytes); !problem.empty()) return problem;
  unique_file out(std::fopen(path.c_str(), "wb"));
  if (out == nullptr) return std::string("cannot open ") + path + ": " + std::strerror(errno);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
  const bool closed = std::fclose(out.release()) == 0;
  if (!written || !closed) return std::string("cannot write ") + path + ": " + std::strerror(errno);
  return "";
}

// ---- the whole chain ----

namespace {

// A few threads made once, each taking lines by a shared counter, the caller among them. One frame
// at a time: callers on other threads wait their turn. At a lower priority, as the pictures are
// (the receive loop and the live page come first when the computer is busy).
class line_pool {
 public:
  static line_pool& shared() {
    static line_pool pool(bmode_pool_threads - 1);
    return pool;
  }

  // work(first, last) over [0, n) in chunks of `chunk`, on the pool and the calling thread.
  void run(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& work) {
    const std::lock_guard<std::mutex> one_frame(frame_);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      work_ = &work;
      n_ = n;
      chunk_ = std::max<size_t>(chunk, 1);
      next_.store(0);
      busy_ = workers_.size();
      ++generation_;
    }
    start_.notify_all();
    take(work, n, chunk_);
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return busy_ == 0; });
    work_ = nullptr;
  }

  ~line_pool() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

 private:
  explicit line_pool(int threads) {
    for (int k = 0; k < threads; ++k) workers_.emplace_back([this] { serve(); });
  }

  void take(const std::function<void(size_t, size_t)>& work, size_t n, size_t chunk) {
    for (size_t first = next_.fetch_add(chunk); first < n; first = next_.fetch_add(chunk))
      work(first, std::min(n, first + chunk));
  }

  void serve() {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), getpriority(PRIO_PROCESS, 0) + 10);
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(size_t, size_t)>* work = nullptr;
      size_t n = 0, chunk = 1;
      {
        std::unique_lock<std::mutex> hold(lock_);
        start_.wait(hold, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        work = work_;
        n = n_;
        chunk = chunk_;
      }
      take(*work, n, chunk);
      const std::lock_guard<std::mutex> hold(lock_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex frame_;
  std::mutex lock_;
  std::condition_variable start_, done_;
  std::vector<std::thread> workers_;
  const std::function<void(size_t, size_t)>* work_ = nullptr;
  size_t n_ = 0, chunk_ = 1, busy_ = 0;
  std::atomic<size_t> next_{0};
  uint64_t generation_ = 0;
  bool stopping_ = false;
};

// work(first, last) over the lines [0, n): on the pool for a large frame, else here.
void for_lines(size_t n, size_t samples, int threads, const std::function<void(size_t, size_t)>& work) {
  if (threads == 1 || samples < bmode_parallel_samples || bmode_pool_threads < 2) return work(0, n);
  // Chunks small enough that the threads end together, large enough to keep a plan busy.
  line_pool::shared().run(n, std::max<size_t>(1, n / (4 * bmode_pool_threads)), work);
}

template <typename Sample>
grey_image bmode_of(const sector_geometry& g, const std::vector<Sample>& samples, const std::vector<uint8_t>& present,
                    const bmode_options& options) {
  const auto points = static_cast<size_t>(std::max(g.points, 0));
  const size_t cells = static_cast<size_t>(std::max(g.lines, 0)) * points;
  if (samples.size() < cells || present.size() < static_cast<size_t>(std::max(g.lines, 0))) return {};
  const std::unique_ptr<float[]> power(new float[cells]);
  std::vector<uint8_t> grey(cells, 0);
  const auto lines = static_cast<size_t>(std::max(g.lines, 0));
  std::mutex reference_lock;
  float reference = 0.0f;
  for_lines(lines, cells, options.threads, [&](size_t first, size_t last) {
    envelope_plan plan(points, fast_fft_size(points));  // its own buffers, on each thread
    float peak = 0.0f;
    for (size_t k = first; k < last; ++k)
      if (present[k]) peak = std::max(peak, plan.run_power(samples.data() + k * points, power.get() + k * points));
    const std::lock_guard<std::mutex> hold(reference_lock);
    reference = std::max(reference, peak);
  });
  for_lines(lines, cells, options.threads, [&](size_t first, size_t last) {
    for (size_t k = first; k < last; ++k)
      if (present[k]) log_compress_powers(power.get() + k * points, points, reference, options.range_db, grey.data() + k * points);
  });
  return scan_convert(g, grey, present, options.height);
}

}  // namespace

grey_image bmode_image(const sector_geometry& g, const std::vector<float>& samples,
                       const std::vector<uint8_t>& present, const bmode_options& options) {
  return bmode_of(g, samples, present, options);
}

grey_image bmode_image(const sector_geometry& g, const std::vector<int16_t>& samples,
                       const std::vector<uint8_t>& present, const bmode_options& options) {
  return bmode_of(g, samples, present, options);
}
