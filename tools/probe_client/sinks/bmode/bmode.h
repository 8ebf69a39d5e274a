#pragma once

// From the samples of one sweep to a B-mode sector image: the envelope of each line, log
// compression to grey levels, and scan conversion to a Cartesian picture with the apex on top.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/sector_geometry.h"

// |analytic signal| of one line, computed through an FFT (FFTW). The line's mean is taken off
// first: a DC offset of the front end is no echo.
std::vector<float> envelope(const std::vector<float>& line);

struct hilbert_plans;

// The FFTs of the envelope for one line length: FFTW plans them once per length for the whole
// process (a live view takes a thousand envelopes a second, and planning costs more than running);
// each envelope_plan has its own buffers, so one per thread.
class envelope_plan {
 public:
  // Lines of n samples. With a longer `fft_size` the line is padded with zeros to that length,
  // which FFTW transforms much faster when n has large prime factors (16383 = 3 x 43 x 127): the
  // envelope then differs from the exact one by a little near the line's ends only.
  explicit envelope_plan(size_t n, size_t fft_size = 0);
  ~envelope_plan();
  envelope_plan(const envelope_plan&) = delete;
  envelope_plan& operator=(const envelope_plan&) = delete;
  size_t size() const { return n_; }
  // The envelope of n samples at `line` into `out`, as envelope() computes it.
  void run(const float* line, float* out);
  // The envelope squared (the power), which log compression takes without a square root; the
  // largest value is the return.
  float run_power(const float* line, float* out);
  float run_power(const int16_t* line, float* out);

 private:
  struct buffer_free {
    void operator()(void* p) const;
  };
  template <typename Sample>
  void transform(const Sample* line);
  size_t n_;
  size_t fft_;
  std::shared_ptr<const hilbert_plans> plans_;
  std::unique_ptr<float[], buffer_free> in_;
  std::unique_ptr<float[][2], buffer_free> spectrum_;
  std::unique_ptr<float[], buffer_free> hilbert_;
};

// 20 log10(v / reference) mapped onto 0..255: the reference is white, reference - range_db and
// below black. Zero and negative values are black.
uint8_t log_compress(float value, float reference, float range_db);
// The same for n powers (envelopes squared) against the reference's power, into `grey`.
void log_compress_powers(const float* power, size_t n, float reference_power, float range_db, uint8_t* grey);

struct grey_image {
  int width = 0;
  int height = 0;
  double pixel_m = 0;   // edge of one square pixel
  double apex_x = 0;    // apex position in pixels (x to the right, y down)
  double apex_y = 0;
  std::vector<uint8_t> pixels;  // row-major
};

// Where sample `sample` of line `line` lands in the image, in pixels.
void pixel_of(const sector_geometry& g, const grey_image& image, double line, double sample, double* x,
              double* y);

// Draws grey levels (lines x points, line-major) into an image `height` pixels tall, as wide as the
// sector needs. A pixel takes the nearest line; it blends with the second nearest only when both
// arrived, so a line marked absent stays black and is never filled from its neighbours. Outside
// the sector is black but for a thin grey outline. Where each pixel takes its levels from is
// worked out once per geometry and height and kept for the pictures that follow.
grey_image scan_convert(const sector_geometry& g, const std::vector<uint8_t>& grey,
                        const std::vector<uint8_t>& present, int height);

// An 8-bit greyscale PNG in memory (libpng); an error text, empty on success.
std::string encode_png(const grey_image& image, std::string* bytes);
// Writes an 8-bit greyscale PNG (libpng); an error text, empty on success.
std::string write_png(const std::string& path, const grey_image& image);

// The smallest length from n on whose only prime factors are 2, 3, 5 and 7: FFTW's fast sizes.
size_t fast_fft_size(size_t n);

// The whole chain for one sweep of raw samples (lines x points, line-major), every line at a fast
// FFT length (fast_fft_size), as the live view takes them.
struct bmode_options {
  float range_db = 50.0f;
  int height = 600;
  // Threads for the envelopes and the log: 0 for the pool (bmode_pool_threads) on frames of at
  // least bmode_parallel_samples samples and one thread below, 1 for one thread always.
  int threads = 0;
};
// The pool's threads (made once, at the first large frame), and the frame size from which they
// pay: below it, handing lines out costs more than it saves (bmode_bench measures it).
constexpr int bmode_pool_threads = 4;
constexpr size_t bmode_parallel_samples = 512 * 1024;
// The heights a picture may be asked for, in pixels.
constexpr int picture_height_min = 16;
constexpr int picture_height_max = 8192;
grey_image bmode_image(const sector_geometry& g, const std::vector<float>& samples,
                       const std::vector<uint8_t>& present, const bmode_options& options);
grey_image bmode_image(const sector_geometry& g, const std::vector<int16_t>& samples,
                       const std::vector<uint8_t>& present, const bmode_options& options);
