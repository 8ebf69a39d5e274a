// One B-mode picture (the OpenIGTLink image, bmode.png, the snapshot) made two ways from the same
// sweep, on one core: ours (bmode_image), and the way a careful image-processing programmer does
// it with OpenCV: the envelope through cv::dft at cv::getOptimalDFTSize, the log with cv::log,
// then cv::remap with fixed-point maps made once for the geometry. Prints ms per picture (median)
// for both, each part of ours, and the line "ours / peer" with the ratio of each size.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "link/client_settings.h"
#include "receive/receive_pipeline.h"
#include "sinks/bmode/bmode.h"

namespace {

using bench_clock = std::chrono::steady_clock;
constexpr float range_db = 50.0f;
constexpr int picture_height = 600;
constexpr double degrees = M_PI / 180.0;

struct bench_size {
  int lines;
  int points;
  int pictures;  // timed, per way
};

// The geometry the probe_client gives a run of these settings (the motor's angle per line, the
// depth of each sample at decimation 1).
sector_geometry geometry_of(int lines, int points) {
  probe_settings s = probe_settings_defaults();
  apply_frame(&s, *build_frame({{number_of_line, static_cast<uint8_t>(lines)},
                                {number_of_point_msb, static_cast<uint8_t>(points >> 8)},
                                {number_of_point_lsb, static_cast<uint8_t>(points & 0xff)}}));
  return sector_of(run_info_of(s));
}

// Echoes of a phantom: a few point reflectors, a band of speckle and a noise floor, in counts as
// 16-bit lines carry them.
std::vector<int16_t> sweep_samples(int lines, int points) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 3.0);
  std::uniform_real_distribution<double> speckle(-40.0, 40.0);
  std::vector<double> line(static_cast<size_t>(points));
  std::vector<int16_t> samples;
  samples.reserve(static_cast<size_t>(lines) * points);
  auto pulse = [&](double centre, double amplitude) {
    for (int j = std::max(0, static_cast<int>(centre) - 40); j < std::min(points, static_cast<int>(centre) + 40); ++j) {
      const double t = (j - centre) / 9.0;
      line[static_cast<size_t>(j)] += amplitude * std::exp(-t * t) * std::cos(2 * M_PI * 0.028 * (j - centre));
    }
  };
  for (int k = 0; k < lines; ++k) {
    for (double& v : line) v = noise(random);
    for (int r = 1; r <= 6; ++r)
      if ((k * 7 + r * 13) % lines < std::max(2, lines / 20)) pulse(points * r / 7.0, 800.0 - 60.0 * r);
    for (int n = 0; n < 40; ++n) pulse(points * (0.55 + 0.06 * n / 40.0) + k % 5, speckle(random));
    for (double v : line) samples.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))));
  }
  return samples;
}

// The peer's picture: envelope of every line through OpenCV's DFT, log, remap with its maps.
class peer_bmode {
 public:
  peer_bmode(const sector_geometry& g, const grey_image& frame) : g_(g) {
    fft_ = cv::getOptimalDFTSize(g.points);
    // The analytic signal's spectrum: DC (and Nyquist) once, positive frequencies twice.
    gain_ = cv::Mat::zeros(g.lines, fft_, CV_32FC2);
    for (int k = 0; k < fft_; ++k) {
      const float w = k == 0 || (fft_ % 2 == 0 && k == fft_ / 2) ? 1.0f : k < (fft_ + 1) / 2 ? 2.0f : 0.0f;
      for (int line = 0; line < g.lines; ++line) gain_.at<cv::Vec2f>(line, k) = {w, w};
    }
    cv::Mat x(frame.height, frame.width, CV_32F), y(frame.height, frame.width, CV_32F);
    for (int py = 0; py < frame.height; ++py)
      for (int px = 0; px < frame.width; ++px) {
        const double dx = (px - frame.apex_x) * frame.pixel_m, dy = (py - frame.apex_y) * frame.pixel_m;
        const double u = std::atan2(dx, dy) / degrees / g.per_line_deg + (g.lines - 1) / 2.0;
        const double s = (std::hypot(dx, dy) - g.first_depth_m) / g.depth_step_m;
        const bool inside = u >= -0.5 && u <= g.lines - 0.5 && s >= -0.5 && s <= g.points - 0.5;
        inside_.push_back(inside);
        x.at<float>(py, px) = inside ? static_cast<float>(std::clamp(s, 0.0, g.points - 1.0)) : -10.0f;
        y.at<float>(py, px) = inside ? static_cast<float>(std::clamp(u, 0.0, g.lines - 1.0)) : -10.0f;
      }
    cv::convertMaps(x, y, map1_, map2_, CV_16SC2);
    rf_ = cv::Mat::zeros(g.lines, fft_, CV_32F);
  }

  cv::Mat picture(const std::vector<float>& samples) {
    levels(samples);
    return remapped();
  }

  // Envelope and log compression into grey_.
  void levels(const std::vector<float>& samples) {
    const cv::Mat lines(g_.lines, g_.points, CV_32F, const_cast<float*>(samples.data()));
    for (int k = 0; k < g_.lines; ++k) {
      cv::Mat row = rf_.row(k).colRange(0, g_.points);
      cv::subtract(lines.row(k), cv::mean(lines.row(k)), row);
    }
    cv::dft(rf_, spectrum_, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
    cv::multiply(spectrum_, gain_, spectrum_);
    cv::idft(spectrum_, analytic_, cv::DFT_ROWS | cv::DFT_SCALE);
    cv::split(analytic_, parts_);
    cv::magnitude(parts_[0].colRange(0, g_.points), parts_[1].colRange(0, g_.points), magnitude_);
    cv::max(magnitude_, 1e-6, magnitude_);
    cv::log(magnitude_, magnitude_);
    double top = 0;
    cv::minMaxLoc(magnitude_, nullptr, &top);
    const double per_ln = 20.0 / std::log(10.0) / range_db * 255.0;
    magnitude_.convertTo(grey_, CV_8U, per_ln, 255.0 - per_ln * top);
  }

  // Whether each pixel (row-major) lies in the sector: the peer draws no outline.
  const std::vector<bool>& inside() const { return inside_; }

  cv::Mat remapped() const {
    cv::Mat out;
    cv::remap(grey_, out, map1_, map2_, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    return out;
  }

 private:
  sector_geometry g_;
  int fft_ = 0;
  cv::Mat gain_, map1_, map2_, rf_, spectrum_, analytic_, magnitude_, grey_;
  std::vector<cv::Mat> parts_;
  std::vector<bool> inside_;
};

template <typename Work>
double ms_of(Work&& work) {
  const auto start = bench_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(bench_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct result {
  std::string name;
  double first_ms, ours_ms, envelope_ms, log_ms, scan_ms, peer_ms, peer_remap_ms;
  int width, height, max_difference;
};

result measure(const bench_size& size) {
  const sector_geometry g = geometry_of(size.lines, size.points);
  const std::vector<int16_t> raw = sweep_samples(size.lines, size.points);
  const std::vector<float> samples(raw.begin(), raw.end());
  const std::vector<uint8_t> present(static_cast<size_t>(size.lines), 1);
  const bmode_options options{range_db, picture_height};
  result r{};
  grey_image ours;
  r.first_ms = ms_of([&] { ours = bmode_image(g, samples, present, options); });
  peer_bmode peer(g, ours);
  cv::Mat theirs = peer.picture(samples);

  // Ours in its parts, as bmode_image runs them.
  const auto points = static_cast<size_t>(g.points);
  std::vector<float> power(samples.size());
  std::vector<uint8_t> grey(samples.size());
  envelope_plan plan(points, fast_fft_size(points));
  float reference = 0;

  std::vector<double> whole, peer_whole, envelope, log, scan, peer_remap;
  for (int n = 0; n < size.pictures; ++n) {
    whole.push_back(ms_of([&] { ours = bmode_image(g, samples, present, options); }));
    peer_whole.push_back(ms_of([&] { theirs = peer.picture(samples); }));
    envelope.push_back(ms_of([&] {
      reference = 0;
      for (int k = 0; k < g.lines; ++k)
        reference = std::max(reference, plan.run_power(samples.data() + k * points, power.data() + k * points));
    }));
    log.push_back(ms_of([&] { log_compress_powers(power.data(), power.size(), reference, range_db, grey.data()); }));
    scan.push_back(ms_of([&] { scan_convert(g, grey, present, picture_height); }));
    peer_remap.push_back(ms_of([&] { peer.remapped(); }));
  }
  r.name = std::to_string(size.lines) + " x " + std::to_string(size.points) + " -> " + std::to_string(ours.width) +
           " x " + std::to_string(ours.height);
  r.ours_ms = median(whole);
  r.peer_ms = median(peer_whole);
  r.envelope_ms = median(envelope);
  r.log_ms = median(log);
  r.scan_ms = median(scan);
  r.peer_remap_ms = median(peer_remap);
  r.width = ours.width;
  r.height = ours.height;
  int worst = 0;
  if (theirs.cols == ours.width && theirs.rows == ours.height)
    for (int y = 0; y < ours.height; ++y)
      for (int x = 0; x < ours.width; ++x) {
        const size_t at = static_cast<size_t>(y) * ours.width + x;
        if (peer.inside()[at]) worst = std::max(worst, std::abs(theirs.at<uint8_t>(y, x) - ours.pixels[at]));
      }
  r.max_difference = worst;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  cv::setNumThreads(0);  // one core, as ours
  const bench_size sizes[] = {{64, 1024, 60 * scale}, {255, 16383, 10 * scale}};
  std::printf("bmode_bench: one B-mode picture, %g dB, ours against the OpenCV peer, one thread; load %s\n",
              static_cast<double>(range_db), load_average().c_str());
  std::vector<result> results;
  for (const bench_size& size : sizes) results.push_back(measure(size));
  std::printf("%-27s %8s %8s %8s %8s %8s %8s %9s %8s %8s\n", "ms per picture (median)", "ours", "envelope", "log",
              "scan", "peer", "remap", "ours/peer", "1st ours", "max diff");
  for (const result& r : results)
    std::printf("%-27s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %9.3f %8.2f %8d\n", r.name.c_str(), r.ours_ms,
                r.envelope_ms, r.log_ms, r.scan_ms, r.peer_ms, r.peer_remap_ms, r.ours_ms / r.peer_ms, r.first_ms,
                r.max_difference);
  std::printf("ours / peer");
  for (const result& r : results) std::printf(" %.3f", r.ours_ms / r.peer_ms);
  std::printf("\n");
  return 0;
}
