// Pulse and echo acquisition, and the TGC ramp on generator output 1.

#include "talvineRP2.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <vector>

#include <dlfcn.h>

#include "board_library.h"
#include "board_safety.h"
#include "stepper.h"

namespace {

constexpr int32_t pin_output = 1;
constexpr int32_t adc_channel = 0;
constexpr int32_t adc_gain_setting = 0;
constexpr int32_t trigger_on_pulse = 6;
constexpr int32_t adc_buffer_middle = 8192;  // trigger delay 0 ends the capture 8192 samples after it

// The older library's index of each decimation the firmware uses.
constexpr int32_t decimation_code_1 = 0;
constexpr int32_t decimation_code_8 = 1;
constexpr int32_t decimation_code_64 = 2;

// The current library says so on the console once, at the first scan.
std::atomic<bool> factor_library_told{false};

// The decimation call of the current library, or none on an older one.
rp_AcqSetDecimationFactor_call decimation_factor_call() {
  return reinterpret_cast<rp_AcqSetDecimationFactor_call>(dlsym(RTLD_DEFAULT, rp_AcqSetDecimationFactor_name));
}

// A stop request must end a run within about a second even when no trigger ever comes.
constexpr auto trigger_wait_limit = std::chrono::milliseconds(250);
// The wait polls without pause; the clock is read only every so many polls.
constexpr int polls_per_clock_read = 256;
// One decimated sample lasts decimation x 8 ns (125 MHz).
constexpr uint64_t adc_sample_ns = 8;
// The longest window the settings allow, 131070 samples at decimation 64, takes 67 ms: the wait
// for it is bounded as the trigger wait is, so a stop is acted on at the next line as after it.
constexpr auto window_wait_limit = trigger_wait_limit;

// After the trigger the board goes on writing the armed window, delay + points decimated samples:
// what the last capture armed, for on_trigger_acquisition to wait for. Scan thread only.
std::atomic<uint32_t> armed_decimation{1};
std::atomic<uint32_t> armed_window_samples{0};

constexpr int32_t generator_channel = ramp_channel;
constexpr int32_t arbitrary_waveform = 7;
constexpr int32_t burst_mode = 1;
constexpr int32_t one_burst = 1;
constexpr float generator_amplitude = 1.0f;
constexpr float generator_full_scale = 1.0f;  // output 1 spans +-1 V at amplitude 1
// The ramp's formula rounds a sample meant to be the end level 1 V up to about 1 V + 1.3e-6; only
// what lies beyond that rounding asks more of the generator than it has.
constexpr float ramp_rounding = 1e-5f;
constexpr int32_t trigger_with_capture = 2;
constexpr uint32_t ramp_samples = 16384;
constexpr float ramp_length = 0.6f;  // metres of sound path that one generator period spans
constexpr float ramp_step = ramp_length / ramp_samples;
constexpr float generator_frequency = 1480.0f / ramp_length;
static_assert(std::bit_cast<uint32_t>(ramp_step) == 0x3819999au);
static_assert(std::bit_cast<uint32_t>(ramp_length) == 0x3f19999au);
static_assert(std::bit_cast<uint32_t>(generator_frequency) == 0x451a2aaau);

}  // namespace

void init_RP() {
  if (board_open_library() != 0) std::puts("Rp api init failed!");
  if (decimation_factor_call() != nullptr && !factor_library_told.exchange(true))
    std::puts("Board library of a current release: decimation set as its factor with rp_AcqSetDecimationFactor");
  // The scan goes on after a failed start, so the pulse pin is prepared either way.
  init_pulse();
}

void close_RP() { board_close_library(); }

void init_pulse() {
  board_call(rp_DpinSetDirection, pulse_pin, pin_output);
  board_call(rp_DpinSetState, pulse_pin, 1);
}

void pulse() {
  int32_t level = 0;
  board_call(rp_DpinGetState, pulse_pin, &level);
  board_call(rp_DpinSetState, pulse_pin, level == 0 ? 1 : 0);
}

void init_acquisition(const Settings& settings) {
  const uint32_t m = Settings_get_adc_decimation(settings);
  armed_decimation.store(m);
  // The older library's index would give the current one's factors 1 and 2 instead.
  if (const rp_AcqSetDecimationFactor_call set_factor = decimation_factor_call()) {
    board_call(set_factor, m);
  } else {
    board_call(rp_AcqSetDecimation, m == 1 ? decimation_code_1 : m == 8 ? decimation_code_8 : decimation_code_64);
  }
  if (m != 1) board_call(rp_AcqSetAveraging, 1);  // at 1 averaging is left as it is
  board_call(rp_AcqSetGain, adc_channel, adc_gain_setting);
}

void trigg(const Settings& settings, uint32_t points) {
  const int32_t delay = static_cast<int32_t>(Settings_get_delay(settings));
  armed_window_samples.store(static_cast<uint32_t>(delay) + points);
  board_call(rp_AcqStart);
  board_call(rp_AcqSetTriggerSrc, trigger_on_pulse);
  // The latest `points` samples then begin `delay` samples after the trigger.
  board_call(rp_AcqSetTriggerDelay, delay + static_cast<int32_t>(points) - adc_buffer_middle);
}

bool on_trigger_acquisition(float* buffer, uint32_t size) {
  const auto deadline = std::chrono::steady_clock::now() + trigger_wait_limit;
  bool triggered = false;
  for (int polls = 1;; ++polls) {
    int32_t state = 1;
    board_call(rp_AcqGetTriggerState, &state);
    if (state == 0) {
      triggered = true;
      break;
    }
    if (polls % polls_per_clock_read == 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  // The trigger came at the latest now; the window is complete once the board has written its
  // samples, and only then are the latest `size` of them the echo of this pulse.
  if (triggered) {
    const uint64_t window_ns = uint64_t{armed_window_samples.load()} * armed_decimation.load() * adc_sample_ns;
    const auto limit_ns = std::chrono::nanoseconds(window_wait_limit).count();
    const uint64_t wait_ns = std::min<uint64_t>(window_ns, static_cast<uint64_t>(limit_ns));
    wait(static_cast<uint32_t>((wait_ns + 999) / 1000));
  }
  board_call(rp_AcqGetLatestDataV, adc_channel, &size, buffer);
  return triggered;
}

void init_ramp(const Settings& settings) {
  std::vector<float> buffer(ramp_samples);
  const float start_level = static_cast<float>(Settings_get_value(settings, tgc_start)) / 255.0f;
  const float end_level = static_cast<float>(Settings_get_value(settings, tgc_end)) / 255.0f;
  const uint32_t n = Settings_get_number_of_point(settings);
  const uint32_t d = Settings_get_delay(settings);
  const uint32_t m = Settings_get_adc_decimation(settings);

  const float x_start = (static_cast<float>(d * m) * 1480.0f) / 125000000.0f;
  const float x_end = ((static_cast<float>(n * m) * 1480.0f) / 125000000.0f) + x_start;
  const int32_t end_index = x_end > ramp_length ? static_cast<int32_t>(ramp_samples)
                                                : static_cast<int32_t>(x_end / ramp_step);
  const int32_t start_index = static_cast<int32_t>(x_start / ramp_step);

  uint32_t clamped = 0;
  if (start_index == end_index) {
    // A window of no samples has no slope: hold the start level.
    for (float& sample : buffer) sample = start_level;
  } else {
    const float slope =
        static_cast<float>(static_cast<double>(end_level - start_level) / static_cast<double>(end_index - start_index));
    const float intercept = static_cast<float>(static_cast<double>(start_level) -
                                               static_cast<double>(start_index) * static_cast<double>(slope));
    for (uint32_t i = 0; i < ramp_samples; ++i) {
      if (static_cast<int32_t>(i) > end_index) {
        buffer[i] = start_level;
      } else {
        const float v = static_cast<float>(static_cast<double>(i) * static_cast<double>(slope) +
                                           static_cast<double>(intercept));
        // A falling line goes on upwards before the window: the generator cannot follow past 1 V.
        const bool past_full_scale = v > generator_full_scale + ramp_rounding;
        if (past_full_scale) ++clamped;
        buffer[i] = v < 0.0f ? 0.0f : (past_full_scale ? generator_full_scale : v);
      }
    }
  }
  if (clamped > 0)
    std::printf("Warning, the TGC ramp goes past the generator's 1 V at %u of %u samples: they are held at 1 V\n",
                clamped, ramp_samples);

  board_call(rp_GenWaveform, generator_channel, arbitrary_waveform);
  board_call(rp_GenArbWaveform, generator_channel, buffer.data(), ramp_samples);
  board_call(rp_GenMode, generator_channel, burst_mode);
  board_call(rp_GenBurstCount, generator_channel, one_burst);
  board_call(rp_GenAmp, generator_channel, generator_amplitude);
  board_call(rp_GenFreq, generator_channel, generator_frequency);
  board_call(rp_GenTriggerSource, generator_channel, trigger_with_capture);
  board_call(rp_GenOutEnable, generator_channel);
}

void ramp() { board_call(rp_GenOutEnable, generator_channel); }

void end_ramp() { board_call(rp_GenOutDisable, generator_channel); }
