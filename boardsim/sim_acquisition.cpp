// The acquisition: decimation by 1, 8 or 64 as the older board library's index 0 to 2, or by a
// factor of 1 to 64 as the current library takes it (1024 and up in the older library, 128 and up
// in the current one, are refused as not modelled: a capture would take too long to compute);
// averaging, gain LO or HI; one capture per arming, triggered at once or by an edge of the pulse
// pin and then disarmed; a 16384-sample buffer whose trigger sits mid-buffer at delay 0, computed
// from the phantom at the motor's angle with generator output 1 as the TGC control. After the
// trigger the ADC writes one decimated sample every decimation / 125 MHz on the board's clock and
// stops after trigger delay + 8192 of them: a read gets the latest samples written so far.

#include "sim_acquisition.h"

#include <algorithm>
#include <iterator>

#include "rp_sim_control.h"
#include "sim_board.h"
#include "sim_generator.h"
#include "sim_motor.h"
#include "sim_phantom.h"
#include "sim_trace.h"

namespace boardsim {
namespace {

// Trigger sources, as the board numbers them; the pulse pin stands for the external trigger input.
constexpr int32_t acq_trigger_now = 1;
constexpr int32_t acq_trigger_pulse_fall = 6;
constexpr int32_t acq_trigger_pulse_rise = 7;
constexpr int32_t acq_trigger_sources = 10;  // 0..9 exist; 2..5, 8, 9 are not modelled

// The older library's decimation index: 0 to 5 for these factors, of which the first three are modelled.
constexpr int32_t older_factors[] = {1, 8, 64, 1024, 8192, 65536};
constexpr int32_t older_codes_modelled = 3;
// The current library's factors: the powers of two up to 65536, modelled up to 64.
constexpr int64_t largest_factor = 65536;
constexpr int64_t largest_factor_modelled = 64;
constexpr int32_t adc_buffer_middle = 8192;  // trigger delay 0 puts the trigger mid-buffer

int32_t older_decimation(board& b, int32_t code) {
  if (code >= older_codes_modelled && code < static_cast<int32_t>(std::size(older_factors)))
    return refuse(b, rp_sim_error_unsupported, "decimation code %d is not modelled", static_cast<int>(code));
  if (code < 0 || code >= static_cast<int32_t>(std::size(older_factors)))
    return refuse(b, rp_sim_error_out_of_range, "no decimation code %d", static_cast<int>(code));
  b.acq.decimation = older_factors[code];
  return rp_sim_ok;
}

int32_t current_decimation(board& b, int64_t factor) {
  if (factor < 1 || factor > largest_factor || (factor & (factor - 1)) != 0)
    return refuse(b, rp_sim_error_out_of_range, "no decimation factor %lld", static_cast<long long>(factor));
  if (factor > largest_factor_modelled)
    return refuse(b, rp_sim_error_unsupported, "decimation factor %lld is not modelled", static_cast<long long>(factor));
  b.acq.decimation = static_cast<int32_t>(factor);
  return rp_sim_ok;
}

void trigger_capture(board& b, double t) {
  acquisition& a = b.acq;
  a.armed = false;
  // The board disarms its trigger once it has fired: the next capture needs its source again.
  a.trigger_source = acq_trigger_disabled;
  a.trigger_time_us = t;
  ++a.triggers;
  capture& c = a.last;
  c.valid = true;
  c.angle = motor_angle(b);
  c.trigger_delay = a.trigger_delay;
  c.decimation = a.decimation;
  c.averaging = a.averaging;
  c.high_gain = a.gain[0] == 1;
  c.noise_seed = static_cast<uint64_t>(a.triggers);
  // The TGC control input is wired to output 1; off, it sees 0 V.
  generator_channel& g = b.generator[0];
  c.tgc.clear();
  if (!g.enabled) return;
  uint32_t clipped = 0;
  c.tgc = played_table(g, &clipped);
  if (clipped > 0 && !g.clip_told) {
    remark(b, "generator output 1 clips %u of %zu samples at +-1 V", clipped, c.tgc.size());
    g.clip_told = true;
  }
  c.tgc_frequency = g.frequency;
  c.tgc_before = 0.0f;
  if (g.started_us < 0.0) {
    c.tgc_offset = -1e30;  // waiting for its first burst
  } else {
    c.tgc_offset = (t - g.started_us) * 1e-6;
  }
  const bool endless = g.mode == gen_mode_continuous || g.burst_count == gen_burst_without_end;
  c.tgc_periods = endless ? 0 : g.burst_count;
  // Before a burst the output holds where the last one ended.
  if (!endless && g.bursts > 1 && !c.tgc.empty()) c.tgc_before = c.tgc.back();
}

}  // namespace

int32_t decimation_code(const board& b) {
  if (b.library == rp_sim_library_current) return b.acq.decimation;
  const auto* code = std::find(std::begin(older_factors), std::end(older_factors), b.acq.decimation);
  return static_cast<int32_t>(code - std::begin(older_factors));
}

int32_t acquisition_decimation(board& b, int32_t decimation) {
  return b.library == rp_sim_library_current ? current_decimation(b, decimation) : older_decimation(b, decimation);
}

int32_t acquisition_decimation_factor(board& b, uint32_t factor) { return current_decimation(b, factor); }

int32_t acquisition_get_decimation_factor(board& b, uint32_t* factor) {
  if (factor == nullptr) return refuse(b, rp_sim_error_no_argument, "no factor to write");
  *factor = static_cast<uint32_t>(b.acq.decimation);
  return rp_sim_ok;
}

int32_t acquisition_averaging(board& b, int32_t enabled) {
  b.acq.averaging = enabled != 0;
  return rp_sim_ok;
}

int32_t acquisition_gain(board& b, int32_t channel, int32_t state) {
  if (state != 0 && state != 1) return refuse(b, rp_sim_error_out_of_range, "gain setting %d", static_cast<int>(state));
  b.acq.gain[channel] = state;
  return rp_sim_ok;
}

int32_t acquisition_start(board& b) {
  b.acq.armed = true;
  b.acq.last.valid = false;
  return rp_sim_ok;
}

int32_t acquisition_trigger_source(board& b, int32_t source) {
  if (source < 0 || source >= acq_trigger_sources)
    return refuse(b, rp_sim_error_out_of_range, "no trigger source %d", static_cast<int>(source));
  if (source != acq_trigger_disabled && source != acq_trigger_now && source != acq_trigger_pulse_fall &&
      source != acq_trigger_pulse_rise)
    return refuse(b, rp_sim_error_unsupported, "trigger source %d is not modelled", static_cast<int>(source));
  b.acq.trigger_source = source;
  if (source == acq_trigger_now && b.acq.armed && !b.no_trigger) trigger_capture(b, now_us(b));
  return rp_sim_ok;
}

int32_t acquisition_trigger_delay(board& b, int32_t decimated_samples) {
  b.acq.trigger_delay = decimated_samples;
  return rp_sim_ok;
}

int32_t acquisition_poll(board& b, int32_t* state) {
  ++b.acq.state_queries;
  if (!b.initialised || state == nullptr) {
    if (b.trace.poll_refusal_last) {
      ++b.refused;
      return b.last_error;
    }
    record(b, "rp_AcqGetTriggerState");
    const int32_t code =
        !b.initialised ? refuse_closed(b) : refuse(b, rp_sim_error_no_argument, "no state to write");
    b.trace.poll_refusal_last = b.trace.recording;
    return code;
  }
  *state = b.acq.last.valid ? 0 : 1;
  if (*state == 0) record(b, "rp_AcqGetTriggerState", *state);
  return rp_sim_ok;
}

int32_t acquisition_read(board& b, int32_t channel, uint32_t* size, float* buffer) {
  if (size == nullptr || buffer == nullptr) return refuse(b, rp_sim_error_no_argument, "no count or buffer");
  // The board holds one buffer of samples per input: a longer request gets the latest that many.
  const uint32_t count = std::min(*size, rp_sim_adc_samples);
  *size = count;
  const acquisition& a = b.acq;
  const capture& c = a.last;
  if (c.valid && channel == 0) {
    // The window ends trigger delay + 8192 samples after the trigger; until the ADC gets there the
    // latest samples are partly from before the trigger.
    const int64_t window = std::max<int64_t>(0, int64_t{c.trigger_delay} + adc_buffer_middle);
    const double elapsed_us = std::max(0.0, now_us(b) - a.trigger_time_us);
    const auto written = std::min(window, static_cast<int64_t>(elapsed_us * rp_sim_adc_rate * 1e-6 / c.decimation + 1e-6));
    if (written < window) {
      ++b.acq.early_reads;
      remark(b, "early read: %lld of the window's %lld samples written since the trigger",
             static_cast<long long>(written), static_cast<long long>(window));
    }
    rp_sim_line_request request{};
    request.angle = c.angle;
    request.first_sample = static_cast<int32_t>(written) - static_cast<int32_t>(count);
    request.decimation = c.decimation;
    request.averaging = c.averaging;
    request.high_gain = c.high_gain;
    request.tgc = c.tgc.data();
    request.tgc_length = static_cast<uint32_t>(c.tgc.size());
    request.tgc_frequency = c.tgc_frequency;
    request.tgc_offset = c.tgc_offset;
    request.tgc_periods = c.tgc_periods;
    request.tgc_before = c.tgc_before;
    request.noise_seed = c.noise_seed;
    const uint64_t clipped = rp_sim_make_line(request, buffer, count);
    if (clipped > 0) {
      b.acq.clipped += clipped;
      remark(b, "adc clipped %llu samples at +-1 V", static_cast<unsigned long long>(clipped));
    }
  } else {
    // Untriggered, or the unconnected input 2: only the noise floor.
    const uint64_t seed = 0x10000000ull + static_cast<uint64_t>(a.triggers);
    const int64_t first = static_cast<int64_t>(a.trigger_delay) + adc_buffer_middle - count;
    for (uint32_t k = 0; k < count; ++k) buffer[k] = static_cast<float>(noise(seed, first + k));
  }
  return rp_sim_ok;
}

void acquisition_pulse_edge(board& b, bool rising, double t) {
  const int32_t source = rising ? acq_trigger_pulse_rise : acq_trigger_pulse_fall;
  if (b.acq.armed && b.acq.trigger_source == source && !b.no_trigger) trigger_capture(b, t);
}

}  // namespace boardsim
