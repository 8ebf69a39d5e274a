#include "sinks/bmode/bmode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <fftw3.h>
#include <png.h>

#include "common/unique_fd.h"

namespace {

constexpr double degrees = M_PI / 180.0;
constexpr uint8_t sector_outline = 96;

// FFTW's planner is not thread-safe (fftwf_execute is), and pictures are made on more than one thread.
std::mutex planner;

}  // namespace

void envelope_plan::buffer_free::operator()(void* p) const { fftwf_free(p); }

envelope_plan::envelope_plan(size_t n, size_t fft_size)
    : n_(n),
      fft_(std::max(n, fft_size)),
      in_(static_cast<float*>(fftwf_malloc(sizeof(float) * std::max<size_t>(fft_, 1)))),
      spectrum_(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (fft_ / 2 + 1)))),
      analytic_(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * std::max<size_t>(fft_, 1)))) {
  if (n < 2) return;
  const int size = static_cast<int>(fft_);
  const std::lock_guard<std::mutex> hold(planner);
  forward_ = fftwf_plan_dft_r2c_1d(size, in_.get(), spectrum_.get(), FFTW_ESTIMATE);
  backward_ = fftwf_plan_dft_1d(size, analytic_.get(), analytic_.get(), FFTW_BACKWARD, FFTW_ESTIMATE);
}

envelope_plan::~envelope_plan() {
  const std::lock_guard<std::mutex> hold(planner);
  if (forward_ != nullptr) fftwf_destroy_plan(forward_);
  if (backward_ != nullptr) fftwf_destroy_plan(backward_);
}

void envelope_plan::run(const float* line, float* out) {
  const size_t n = n_, m = fft_;
  if (n < 2) {
    std::fill(out, out + n, 0.0f);
    return;
  }
  double mean = 0.0;
  for (size_t k = 0; k < n; ++k) mean += line[k];
  mean /= static_cast<double>(n);
  for (size_t k = 0; k < n; ++k) in_[k] = static_cast<float>(line[k] - mean);
  std::fill(in_.get() + n, in_.get() + m, 0.0f);
  fftwf_execute(forward_);

  // The analytic signal keeps DC and Nyquist once, doubles the positive frequencies and drops the
  // negative ones.
  const size_t half = m / 2;
  for (size_t k = 0; k < m; ++k) {
    float gain = 0.0f;
    if (k == 0 || (m % 2 == 0 && k == half)) gain = 1.0f;
    else if (k < (m + 1) / 2) gain = 2.0f;
    const size_t source = k <= half ? k : 0;
    analytic_[k][0] = gain * spectrum_[source][0];
    analytic_[k][1] = gain * spectrum_[source][1];
  }
  fftwf_execute(backward_);
  for (size_t k = 0; k < n; ++k)
    out[k] = static_cast<float>(std::hypot(analytic_[k][0], analytic_[k][1]) / static_cast<double>(m));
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

uint8_t log_compress(float value, float reference, float range_db) {
  if (!(value > 0.0f) || !(reference > 0.0f) || !(range_db > 0.0f)) return 0;
  const double db = 20.0 * std::log10(static_cast<double>(value) / reference);
  const double level = std::round((db + range_db) / range_db * 255.0);
  return static_cast<uint8_t>(std::clamp(level, 0.0, 255.0));
}

double line_angle_deg(const sector_geometry& g, double line) {
  return (line - (g.lines - 1) / 2.0) * g.per_line_deg;
}

void pixel_of(const sector_geometry& g, const grey_image& image, double line, double sample, double* x,
              double* y) {
  const double r = g.first_depth_m + sample * g.depth_step_m;
  const double theta = line_angle_deg(g, line) * degrees;
  *x = image.apex_x + r * std::sin(theta) / image.pixel_m;
  *y = image.apex_y + r * std::cos(theta) / image.pixel_m;
}

grey_image scan_convert(const sector_geometry& g, const std::vector<uint8_t>& grey,
                        const std::vector<uint8_t>& present, int height) {
  grey_image image;
  if (g.lines < 1 || g.points < 1 || height < 2) return image;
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
  image.pixels.assign(static_cast<size_t>(image.width) * static_cast<size_t>(image.height), 0);

  auto level = [&](int line, double s) {
    const int j0 = std::clamp(static_cast<int>(std::floor(s)), 0, g.points - 1);
    const int j1 = std::min(j0 + 1, g.points - 1);
    const double w = std::clamp(s - j0, 0.0, 1.0);
    const size_t base = static_cast<size_t>(line) * static_cast<size_t>(g.points);
    return (1.0 - w) * grey[base + j0] + w * grey[base + j1];
  };

  for (int py = 0; py < image.height; ++py) {
    for (int px = 0; px < image.width; ++px) {
      const double x = (px - image.apex_x) * image.pixel_m;
      const double y = (py - image.apex_y) * image.pixel_m;
      const double r = std::hypot(x, y);
      const double theta = std::atan2(x, y) / degrees;
      const double u = theta / g.per_line_deg + (g.lines - 1) / 2.0;
      const double s = g.depth_step_m > 0 ? (r - r_min) / g.depth_step_m : 0.0;
      if (u < -0.5 || u > g.lines - 0.5 || s < -0.5 || s > g.points - 0.5) {
        // A thin outline shows the sector's shape even where no echo comes back.
        const double du = r > 0 ? image.pixel_m / (r * g.per_line_deg * degrees) : 0.0;
        const double ds = g.depth_step_m > 0 ? image.pixel_m / g.depth_step_m : 0.0;
        if (u >= -0.5 - du && u <= g.lines - 0.5 + du && s >= -0.5 - ds && s <= g.points - 0.5 + ds)
          image.pixels[static_cast<size_t>(py) * image.width + px] = sector_outline;
        continue;
      }
      const int nearest = std::clamp(static_cast<int>(std::lround(u)), 0, g.lines - 1);
      if (!present[static_cast<size_t>(nearest)]) continue;
      double v = level(nearest, s);
      const int other = u > nearest ? nearest + 1 : nearest - 1;
      if (other >= 0 && other < g.lines && present[static_cast<size_t>(other)]) {
        const double w = std::fabs(u - nearest);
        v = (1.0 - w) * v + w * level(other, s);
      }
      image.pixels[static_cast<size_t>(py) * image.width + px] = static_cast<uint8_t>(std::lround(v));
    }
  }
  return image;
}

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

grey_image bmode_image(const sector_geometry& g, const std::vector<float>& samples,
                       const std::vector<uint8_t>& present, const bmode_options& options) {
  const auto points = static_cast<size_t>(g.points);
  std::vector<float> envelopes(samples.size(), 0.0f);
  float reference = 0.0f;
  envelope_plan plan(points);
  for (int k = 0; k < g.lines; ++k) {
    if (!present[static_cast<size_t>(k)]) continue;
    float* e = envelopes.data() + static_cast<size_t>(k) * points;
    plan.run(samples.data() + static_cast<size_t>(k) * points, e);
    for (size_t j = 0; j < points; ++j) reference = std::max(reference, e[j]);
  }
  std::vector<uint8_t> grey(samples.size(), 0);
  for (size_t k = 0; k < grey.size(); ++k) grey[k] = log_compress(envelopes[k], reference, options.range_db);
  return scan_convert(g, grey, present, options.height);
}
