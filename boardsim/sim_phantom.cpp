// The phantom and its echoes: seven point reflectors and a seeded band of 240 speckle
// scatterers, each echoing a 3.5 MHz Gaussian pulse (sigma 0.25 us) at 2r / 1480 m/s, 1 dB/cm
// attenuation each way, a 0.8 degree beam, the TGC gain of the ramp (48 dB/V - 4.5 dB over 0 to
// 1 V), +12 dB at gain HI, a seeded noise floor of +-2 mV, clipped at +-1 V before averaging.

#include "sim_phantom.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "rp_sim_control.h"

namespace boardsim {
namespace {

constexpr double sound_speed = 1480.0;      // m/s
constexpr double pulse_frequency = 3.5e6;   // Hz
constexpr double pulse_sigma = 0.25e-6;     // s, Gaussian window of the pulse
constexpr double pulse_reach = 4.0;         // window cut at this many sigmas
constexpr double beam_sigma = 0.8;          // degrees, lateral beam profile
constexpr double attenuation_db_per_m = 200.0;  // along the round trip: 1 dB/cm each way
constexpr double noise_volts = 0.002;       // half-width of the noise floor
constexpr int speckle_scatterers = 240;
constexpr double speckle_amplitude = 0.04;

constexpr rp_sim_reflector point_reflectors[] = {
    {10.0f, 0.004f, 0.25f},   // inside the default 6 mm window
    {5.0f, 0.020f, 0.30f},
    {15.0f, 0.030f, 0.30f},
    {22.5f, 0.035f, 0.30f},
    {30.0f, 0.060f, 0.35f},
    {38.0f, 0.070f, 0.40f},
    {42.0f, 0.080f, 0.40f},
};

uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

double unit_random(uint64_t key) { return static_cast<double>(splitmix(key) >> 11) * 0x1.0p-53; }

struct scatterer {
  double angle;
  double depth;
  double amplitude;
};

// Point reflectors, then the speckle band from a fixed seed, so every run sees the same phantom.
const std::vector<scatterer>& scatterers() {
  static const std::vector<scatterer> all = [] {
    std::vector<scatterer> list;
    for (const auto& r : point_reflectors) list.push_back({r.angle, r.depth, r.amplitude});
    for (int k = 0; k < speckle_scatterers; ++k) {
      const uint64_t key = 0x5eed0000u + 3u * static_cast<uint64_t>(k);
      list.push_back({unit_random(key) * rp_sim_speckle_angle_max,
                      rp_sim_speckle_near + unit_random(key + 1) * (rp_sim_speckle_far - rp_sim_speckle_near),
                      (2.0 * unit_random(key + 2) - 1.0) * speckle_amplitude});
    }
    return list;
  }();
  return all;
}

double beam_weight(double beam_angle, const scatterer& s) {
  const double off = (beam_angle - s.angle) / beam_sigma;
  return std::exp(-0.5 * off * off);
}

double attenuation(double depth) { return std::pow(10.0, -attenuation_db_per_m * depth / 20.0); }

double pulse_shape(double dt) {
  const double u = dt / pulse_sigma;
  return std::exp(-0.5 * u * u) * std::cos(2.0 * std::numbers::pi * pulse_frequency * dt);
}

double gain_linear(float tgc_volts) { return std::pow(10.0, rp_sim_gain_db(tgc_volts) / 20.0); }

// The TGC control voltage `time` seconds after the trigger.
float tgc_level(const rp_sim_line_request& request, double time) {
  if (request.tgc_length == 0 || request.tgc == nullptr) return 0.0f;
  const double periods = (request.tgc_offset + time) * request.tgc_frequency;
  if (periods < 0.0) return request.tgc_before;
  if (request.tgc_periods > 0 && periods >= request.tgc_periods) return request.tgc[request.tgc_length - 1];
  const double within = periods - std::floor(periods);
  const auto index = static_cast<uint32_t>(within * request.tgc_length);
  return request.tgc[std::min(index, request.tgc_length - 1)];
}

}  // namespace

double noise(uint64_t seed, int64_t raw_index) {
  const uint64_t key = splitmix(seed) ^ static_cast<uint64_t>(raw_index);
  return noise_volts * (unit_random(key) + unit_random(key ^ 0xa5a5a5a5a5a5a5a5ull) - 1.0);
}

}  // namespace boardsim

using namespace boardsim;

std::vector<rp_sim_reflector> rp_sim_phantom() {
  return {std::begin(point_reflectors), std::end(point_reflectors)};
}

float rp_sim_gain_db(float tgc_volts) {
  // The amplifier's control input spans 0 to 1 V.
  const float v = std::clamp(tgc_volts, 0.0f, 1.0f);
  return 48.0f * v - 4.5f;
}

float rp_sim_echo_volts(float angle, double time, float tgc_volts) {
  double sum = 0.0;
  for (const scatterer& s : scatterers()) {
    const double dt = time - 2.0 * s.depth / sound_speed;
    if (std::fabs(dt) > pulse_reach * pulse_sigma) continue;
    sum += s.amplitude * attenuation(s.depth) * beam_weight(angle, s) * pulse_shape(dt);
  }
  return static_cast<float>(sum * gain_linear(tgc_volts));
}

uint64_t rp_sim_make_line(const rp_sim_line_request& request, float* volts, uint32_t count) {
  const int64_t m = std::max<int32_t>(1, request.decimation);
  const int64_t raw_first = static_cast<int64_t>(request.first_sample) * m;
  const int64_t raw_count = static_cast<int64_t>(count) * m;
  std::vector<double> echo(static_cast<size_t>(raw_count), 0.0);
  // Each scatterer adds its windowed pulse only over the few hundred samples it reaches.
  for (const scatterer& s : scatterers()) {
    const double weight = s.amplitude * attenuation(s.depth) * beam_weight(request.angle, s);
    if (std::fabs(weight) < 1e-7) continue;
    const double arrival = 2.0 * s.depth / sound_speed;
    const double centre = arrival * rp_sim_adc_rate;
    const double reach = pulse_reach * pulse_sigma * rp_sim_adc_rate;
    const int64_t lo = std::max(raw_first, static_cast<int64_t>(std::ceil(centre - reach)));
    const int64_t hi = std::min(raw_first + raw_count - 1, static_cast<int64_t>(std::floor(centre + reach)));
    for (int64_t n = lo; n <= hi; ++n)
      echo[static_cast<size_t>(n - raw_first)] += weight * pulse_shape(n / rp_sim_adc_rate - arrival);
  }
  const double input_gain = request.high_gain ? std::pow(10.0, rp_sim_high_gain_db / 20.0) : 1.0;
  // One generator sample lasts about three ADC samples: work the gain out once per level.
  float gain_level = std::nanf("");
  double gain = 0.0;
  uint64_t clipped = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const int64_t group = request.averaging ? m : 1;
    double sum = 0.0;
    for (int64_t r = 0; r < group; ++r) {
      const int64_t n = raw_first + k * m + r;
      const float level = tgc_level(request, n / rp_sim_adc_rate);
      if (!(level == gain_level)) {
        gain_level = level;
        gain = gain_linear(level) * input_gain;
      }
      const double v = echo[static_cast<size_t>(n - raw_first)] * gain + noise(request.noise_seed, n);
      if (std::fabs(v) > rp_sim_full_scale) ++clipped;
      sum += std::clamp(v, -1.0, 1.0);
    }
    volts[k] = static_cast<float>(sum / group);
  }
  return clipped;
}
