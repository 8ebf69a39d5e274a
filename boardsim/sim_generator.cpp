// The arbitrary generator: two outputs of 1 to 16384 samples per period (or a standard waveform),
// amplitude 0 to 1 V with what it plays clipped at +-1 V, frequency up to 62.5 MHz, continuous or
// 1 to 50000 bursts (or endless) started when enabled or by an edge of the pulse pin.

#include "sim_generator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rp_sim_control.h"
#include "sim_board.h"

namespace boardsim {
namespace {

constexpr int32_t gen_burst_max = 50000;
constexpr float gen_frequency_max = 62.5e6f;

// These values, with wave_sine (0) and wave_arbitrary (7) from the header, fill 0 to 9 without a
// gap, which the range test in generator_waveform relies on.
constexpr int32_t wave_square = 1;
constexpr int32_t wave_triangle = 2;
constexpr int32_t wave_ramp_up = 3;
constexpr int32_t wave_ramp_down = 4;
constexpr int32_t wave_dc = 5;
constexpr int32_t wave_pwm = 6;
constexpr int32_t wave_dc_negative = 8;
constexpr int32_t wave_sweep = 9;

// One period of a standard waveform, `phase` in [0, 1).
float standard_wave(int32_t type, double phase) {
  switch (type) {
    case wave_sine: return static_cast<float>(std::sin(2.0 * std::numbers::pi * phase));
    case wave_square: return phase < 0.5 ? 1.0f : -1.0f;
    // Rises from -1 at phase 0 through 0 at 0.25 to 1 at 0.5, then falls back; both branches meet
    // at 1, so the wave has no jump.
    case wave_triangle: return static_cast<float>(phase < 0.5 ? -1.0 + 4.0 * phase : 3.0 - 4.0 * phase);
    case wave_ramp_up: return static_cast<float>(-1.0 + 2.0 * phase);
    case wave_ramp_down: return static_cast<float>(1.0 - 2.0 * phase);
    case wave_dc: return 1.0f;
    case wave_dc_negative: return -1.0f;
    default: return 0.0f;
  }
}

// Also marks the start of a continuous waveform. A start during an earlier burst overwrites its
// start time, and the count still goes up.
void start_burst(board& b, int32_t channel, double t) {
  generator_channel& g = b.generator[channel];
  g.started_us = t;
  ++g.bursts;
}

}  // namespace

// Works on a copy, so the stored samples stay unscaled and a later amplitude change applies to the
// original values. An arbitrary waveform with nothing loaded gives an empty table and a clip count
// of 0.
std::vector<float> played_table(const generator_channel& g, uint32_t* clipped) {
  std::vector<float> table;
  if (g.waveform == wave_arbitrary) {
    table = g.samples;
  } else {
    table.resize(rp_sim_generator_samples);
    for (uint32_t i = 0; i < rp_sim_generator_samples; ++i)
      table[i] = standard_wave(g.waveform, static_cast<double>(i) / rp_sim_generator_samples);
  }
  uint32_t beyond = 0;
  for (float& v : table) {
    const float out = g.amplitude * v;
    // Counted before the clamp hides the excess; a value exactly at full scale is not counted. At
    // amplitude 0.5 a sample of 2.5 gives 1.25 V, which counts and plays as 1 V. Standard
    // waveforms stay within +-1 and the amplitude within full scale, so only arbitrary samples can
    // be cut.
    if (std::fabs(out) > rp_sim_full_scale) ++beyond;
    v = std::clamp(out, -rp_sim_full_scale, rp_sim_full_scale);
  }
  if (clipped != nullptr) *clipped = beyond;
  return table;
}

int32_t generator_waveform(board& b, int32_t channel, int32_t type) {
  // Tested before the range, because both types lie inside 0 to 9 and would otherwise be accepted.
  if (type == wave_pwm || type == wave_sweep)
    return refuse(b, rp_sim_error_unsupported, "waveform %d is not modelled", static_cast<int>(type));
  if (type < wave_sine || type > wave_sweep)
    return refuse(b, rp_sim_error_out_of_range, "no waveform %d", static_cast<int>(type));
  b.generator[channel].waveform = type;
  // Waveform, samples and amplitude decide what is clipped, so changing one of them lets the trace
  // report clipping afresh.
  b.generator[channel].clip_told = false;
  return rp_sim_ok;
}

int32_t generator_arbitrary(board& b, int32_t channel, const float* waveform, uint32_t length) {
  if (waveform == nullptr) return refuse(b, rp_sim_error_no_argument, "no samples");
  if (length == 0 || length > rp_sim_generator_samples)
    return refuse(b, rp_sim_error_out_of_range, "%u samples, the generator holds 1 to %u", length,
                  rp_sim_generator_samples);
  // Copies the samples, so the caller may reuse its buffer. Their values are not checked here;
  // played_table limits them.
  b.generator[channel].samples.assign(waveform, waveform + length);
  b.generator[channel].clip_told = false;
  return rp_sim_ok;
}

int32_t generator_mode(board& b, int32_t channel, int32_t mode) {
  if (mode == gen_mode_stream) return refuse(b, rp_sim_error_unsupported, "stream mode is not modelled");
  if (mode != gen_mode_continuous && mode != gen_mode_burst)
    return refuse(b, rp_sim_error_out_of_range, "no mode %d", static_cast<int>(mode));
  // Changing the mode of an enabled output starts nothing by itself; generator_enable and
  // generator_pulse_edge read it when they decide on a start.
  b.generator[channel].mode = mode;
  return rp_sim_ok;
}

int32_t generator_burst_count(board& b, int32_t channel, int32_t count) {
  // The endless count is -1, so it has to be let through ahead of the lower bound; 0 is refused.
  if (count != gen_burst_without_end && (count < 1 || count > gen_burst_max))
    return refuse(b, rp_sim_error_out_of_range, "burst count %d", static_cast<int>(count));
  b.generator[channel].burst_count = count;
  return rp_sim_ok;
}

int32_t generator_amplitude(board& b, int32_t channel, float amplitude) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(amplitude >= 0.0f && amplitude <= rp_sim_full_scale))
    return refuse(b, rp_sim_error_out_of_range, "amplitude %g V", static_cast<double>(amplitude));
  b.generator[channel].amplitude = amplitude;
  b.generator[channel].clip_told = false;
  return rp_sim_ok;
}

int32_t generator_frequency(board& b, int32_t channel, float frequency) {
  if (!(frequency > 0.0f && frequency <= gen_frequency_max))
    return refuse(b, rp_sim_error_out_of_range, "frequency %g Hz", static_cast<double>(frequency));
  // Leaves clip_told alone, since played_table does not depend on the frequency.
  b.generator[channel].frequency = frequency;
  return rp_sim_ok;
}

int32_t generator_trigger_source(board& b, int32_t channel, int32_t source) {
  if (source == gen_trigger_gated) return refuse(b, rp_sim_error_unsupported, "gated bursts are not modelled");
  if (source < gen_trigger_internal || source > gen_trigger_gated)
    return refuse(b, rp_sim_error_out_of_range, "no trigger source %d", static_cast<int>(source));
  b.generator[channel].trigger_source = source;
  return rp_sim_ok;
}

int32_t generator_enable(board& b, int32_t channel) {
  generator_channel& g = b.generator[channel];
  // Enabling an output that is already on changes nothing: its start time and burst count stand. A
  // restart needs a disable first.
  if (!g.enabled) {
    g.enabled = true;
    // An output waiting for a pulse edge keeps -1 and 0 until that edge; one that starts at once
    // has both replaced just below.
    g.started_us = -1.0;
    g.bursts = 0;
    // A continuous waveform, or a burst on the internal trigger, starts when the output comes on.
    if (g.mode == gen_mode_continuous || g.trigger_source == gen_trigger_internal) start_burst(b, channel, now_us(b));
  }
  return rp_sim_ok;
}

int32_t generator_disable(board& b, int32_t channel) {
  // The start time and burst count survive until the next enable clears them.
  b.generator[channel].enabled = false;
  return rp_sim_ok;
}

// The pin code calls this before it passes the same edge and time to the acquisition, so a burst's
// start is already recorded when the capture sees its trigger.
void generator_pulse_edge(board& b, bool rising, double t) {
  for (int32_t ch = 0; ch < 2; ++ch) {
    const generator_channel& g = b.generator[ch];
    const int32_t source = rising ? gen_trigger_pulse_rise : gen_trigger_pulse_fall;
    // The mode is tested as well, so a continuous output set to a pulse source is not restarted by
    // edges.
    if (g.enabled && g.mode == gen_mode_burst && g.trigger_source == source) start_burst(b, ch, t);
  }
}

}  // namespace boardsim
