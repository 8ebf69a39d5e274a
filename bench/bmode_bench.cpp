// One B-mode picture (the OpenIGTLink image, bmode.png, the snapshot) made from the same sweep by
// ours (bmode_image: one thread below its threshold, its pool above) and by careful peers: the
// way an image-processing programmer does it with OpenCV (the envelope through cv::dft at
// cv::getOptimalDFTSize, cv::log, cv::remap with fixed-point maps made once), and with FFTW (plans
// made once, the envelope by a batched r2c/c2r pair at FFTW's fast length, then cv::log and the
// same cv::remap), on one thread and on as many as our pool has. Prints ms per picture (median),
// each part of ours, how far each picture lies from ours, and the lines "ours / peer".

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

#include <fftw3.h>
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

// The peers' log compression: cv::log of the envelope (in place), then 8 bits with the strongest white.
void log_to_grey(cv::Mat* magnitude, cv::Mat* grey) {
  cv::max(*magnitude, 1e-6, *magnitude);
  cv::log(*magnitude, *magnitude);
  double top = 0;
  cv::minMaxLoc(*magnitude, nullptr, &top);
  const double per_ln = 20.0 / std::log(10.0) / range_db * 255.0;
  magnitude->convertTo(*grey, CV_8U, per_ln, 255.0 - per_ln * top);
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
    log_to_grey(&magnitude_, &grey_);
  }

  // Whether each pixel (row-major) lies in the sector: the peer draws no outline.
  const std::vector<bool>& inside() const { return inside_; }
  const cv::Mat& map1() const { return map1_; }
  const cv::Mat& map2() const { return map2_; }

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

// The FFTW peer: plans for all lines at once made once (FFTW_MEASURE), `threads` of FFTW's own
// threads and as many of OpenCV's for the log and the remap.
class fftw_peer {
 public:
  fftw_peer(const sector_geometry& g, const peer_bmode& maps, int threads)
      : g_(g), m_(static_cast<int>(fast_fft_size(static_cast<size_t>(g.points)))), threads_(threads), maps_(maps) {
    const size_t rows = static_cast<size_t>(g.lines), half = static_cast<size_t>(m_ / 2 + 1);
    in_ = fftwf_alloc_real(rows * m_);
    hilbert_ = fftwf_alloc_real(rows * m_);
    spectrum_ = fftwf_alloc_complex(rows * half);
    fftwf_plan_with_nthreads(threads);
    const int n[] = {m_};
    forward_ = fftwf_plan_many_dft_r2c(1, n, g.lines, in_, nullptr, 1, m_, spectrum_, nullptr, 1, m_ / 2 + 1, FFTW_MEASURE);
    backward_ = fftwf_plan_many_dft_c2r(1, n, g.lines, spectrum_, nullptr, 1, m_ / 2 + 1, hilbert_, nullptr, 1, m_,
                                        FFTW_MEASURE);
    fftwf_plan_with_nthreads(1);  // ours plans on one thread
  }
  ~fftw_peer() {
    fftwf_destroy_plan(forward_);
    fftwf_destroy_plan(backward_);
    fftwf_free(in_);
    fftwf_free(hilbert_);
    fftwf_free(spectrum_);
  }

  cv::Mat picture(const std::vector<float>& samples) {
    cv::setNumThreads(threads_ > 1 ? threads_ : 0);
    const int points = g_.points, half = m_ / 2 + 1;
    for (int k = 0; k < g_.lines; ++k) {
      const float* line = samples.data() + static_cast<size_t>(k) * points;
      float* row = in_ + static_cast<size_t>(k) * m_;
      double sum = 0;
      for (int j = 0; j < points; ++j) sum += line[j];
      const auto mean = static_cast<float>(sum / points);
      for (int j = 0; j < points; ++j) row[j] = line[j] - mean;
      std::fill(row + points, row + m_, 0.0f);
    }
    fftwf_execute(forward_);
    for (int k = 0; k < g_.lines; ++k) {
      fftwf_complex* c = spectrum_ + static_cast<size_t>(k) * half;
      c[0][0] = c[0][1] = 0;
      for (int f = 1; f < (m_ + 1) / 2; ++f) {
        const float re = c[f][0];
        c[f][0] = c[f][1];
        c[f][1] = -re;
      }
      if (m_ % 2 == 0) c[m_ / 2][0] = c[m_ / 2][1] = 0;
    }
    fftwf_execute(backward_);
    const cv::Mat x(g_.lines, m_, CV_32F, in_), h(g_.lines, m_, CV_32F, hilbert_);
    h.colRange(0, points).convertTo(scaled_, CV_32F, 1.0 / m_);
    cv::magnitude(x.colRange(0, points), scaled_, magnitude_);
    log_to_grey(&magnitude_, &grey_);
    cv::Mat out;
    cv::remap(grey_, out, maps_.map1(), maps_.map2(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    return out;
  }

 private:
  sector_geometry g_;
  int m_, threads_;
  const peer_bmode& maps_;
  float *in_ = nullptr, *hilbert_ = nullptr;
  fftwf_complex* spectrum_ = nullptr;
  fftwf_plan forward_ = nullptr, backward_ = nullptr;
  cv::Mat scaled_, magnitude_, grey_;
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
  double first_ms, ours_ms, ours_one_ms, envelope_ms, log_ms, scan_ms, peer_ms, peer_remap_ms, fftw_ms, fftw_threads_ms,
      cvlog_ms;
  int width, height, max_difference, fftw_difference, one_difference;
};

// The largest grey difference inside the sector between a peer's picture and ours.
int difference(const cv::Mat& theirs, const grey_image& ours, const std::vector<bool>& inside) {
  if (theirs.cols != ours.width || theirs.rows != ours.height) return 256;
  int worst = 0;
  for (int y = 0; y < ours.height; ++y)
    for (int x = 0; x < ours.width; ++x) {
      const size_t at = static_cast<size_t>(y) * ours.width + x;
      if (inside[at]) worst = std::max(worst, std::abs(theirs.at<uint8_t>(y, x) - ours.pixels[at]));
    }
  return worst;
}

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
  cv::setNumThreads(0);
  cv::Mat theirs = peer.picture(samples);
  fftw_peer careful(g, peer, 1), careful_threads(g, peer, bmode_pool_threads);
  const cv::Mat fftw_picture = careful.picture(samples);
  bmode_options one = options;
  one.threads = 1;
  const grey_image ours_one = bmode_image(g, samples, present, one);

  // Ours in its parts, as bmode_image runs them.
  const auto points = static_cast<size_t>(g.points);
  std::vector<float> power(samples.size());
  std::vector<uint8_t> grey(samples.size());
  envelope_plan plan(points, fast_fft_size(points));
  float reference = 0;

  // The log step as the peers take it: cv::log of the envelope, then to 8 bits.
  cv::Mat magnitude(g.lines, g.points, CV_32F), logged, logged_grey;
  for (size_t k = 0; k < power.size(); ++k) magnitude.at<float>(static_cast<int>(k / points), static_cast<int>(k % points)) = 1.0f + k % 97;
  std::vector<double> whole, whole_one, peer_whole, envelope, log, scan, peer_remap, fftw_one, fftw_threads, cvlog;
  for (int n = 0; n < size.pictures; ++n) {
    whole.push_back(ms_of([&] { ours = bmode_image(g, samples, present, options); }));
    whole_one.push_back(ms_of([&] { bmode_image(g, samples, present, one); }));
    cv::setNumThreads(0);
    peer_whole.push_back(ms_of([&] { theirs = peer.picture(samples); }));
    fftw_one.push_back(ms_of([&] { careful.picture(samples); }));
    fftw_threads.push_back(ms_of([&] { careful_threads.picture(samples); }));
    cv::setNumThreads(0);
    cvlog.push_back(ms_of([&] {
      cv::log(magnitude, logged);
      logged.convertTo(logged_grey, CV_8U, 10.0, 5.0);
    }));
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
  r.ours_one_ms = median(whole_one);
  r.fftw_ms = median(fftw_one);
  r.fftw_threads_ms = median(fftw_threads);
  r.cvlog_ms = median(cvlog);
  r.peer_ms = median(peer_whole);
  r.envelope_ms = median(envelope);
  r.log_ms = median(log);
  r.scan_ms = median(scan);
  r.peer_remap_ms = median(peer_remap);
  r.width = ours.width;
  r.height = ours.height;
  r.max_difference = difference(theirs, ours, peer.inside());
  r.fftw_difference = difference(fftw_picture, ours, peer.inside());
  int same = 0;
  for (size_t k = 0; k < ours.pixels.size() && k < ours_one.pixels.size(); ++k)
    same = std::max(same, std::abs(ours.pixels[k] - ours_one.pixels[k]));
  r.one_difference = ours.pixels.size() == ours_one.pixels.size() ? same : 256;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  fftwf_init_threads();
  cv::setNumThreads(0);  // one core, unless a peer asks for more
  const bench_size sizes[] = {{64, 1024, 60 * scale}, {255, 1024, 30 * scale}, {255, 4096, 20 * scale},
                              {255, 16383, 10 * scale}};
  std::printf("bmode_bench: one B-mode picture, %g dB; ours (its pool of %d threads from %zu samples) against the "
              "OpenCV peer (one thread) and the FFTW peer (one thread, and %d); load %s\n",
              static_cast<double>(range_db), bmode_pool_threads, bmode_parallel_samples, bmode_pool_threads,
              load_average().c_str());
  std::vector<result> results;
  for (const bench_size& size : sizes) results.push_back(measure(size));
  std::printf("%-27s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "ms per picture (median)", "ours",
              "1 thread", "envelope", "log", "cv::log", "scan", "opencv", "remap", "fftw", "fftw x4", "1st ours",
              "diff cv", "diff fftw");
  for (const result& r : results)
    std::printf("%-27s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.2f %8d %8d\n", r.name.c_str(),
                r.ours_ms, r.ours_one_ms, r.envelope_ms, r.log_ms, r.cvlog_ms, r.scan_ms, r.peer_ms, r.peer_remap_ms,
                r.fftw_ms, r.fftw_threads_ms, r.first_ms, r.max_difference, r.fftw_difference);
  for (const result& r : results)
    if (r.one_difference != 0)
      std::printf("%s: ours on the pool differs from ours on one thread by %d grey levels\n", r.name.c_str(),
                  r.one_difference);
  std::printf("ours / opencv peer");
  for (const result& r : results) std::printf(" %.3f", r.ours_ms / r.peer_ms);
  std::printf("\nours / fftw peer, one thread");
  for (const result& r : results) std::printf(" %.3f", r.ours_ms / r.fftw_ms);
  std::printf("\nours / fftw peer, %d threads", bmode_pool_threads);
  for (const result& r : results) std::printf(" %.3f", r.ours_ms / r.fftw_threads_ms);
  std::printf("\nours one thread / fftw peer one thread");
  for (const result& r : results) std::printf(" %.3f", r.ours_one_ms / r.fftw_ms);
  std::printf("\nour log / cv::log and conversion");
  for (const result& r : results) std::printf(" %.3f", r.log_ms / r.cvlog_ms);
  std::printf("\n");
  return 0;
}
