// The simulated board: every board library function the firmware calls, modelling what the firmware
// relies on (pins, the motor behind its driver, the TGC generator, one ADC capture per trigger with
// echoes from a built-in phantom), plus the control side declared in rp_sim_control.h.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "board_library.h"
#include "rp_sim_control.h"

namespace {

constexpr int32_t pin_direction = 16;
constexpr int32_t pin_step = 17;
constexpr int32_t pin_mode_3 = 18;
constexpr int32_t pin_mode_2 = 19;
constexpr int32_t pin_mode_1 = 20;
constexpr int32_t pin_enable = 21;
constexpr int32_t pin_pulse = 23;

constexpr int32_t trigger_on_pulse_fall = 6;  // acquisition: falling edge of the pulse pin
constexpr int32_t trigger_with_capture = 2;   // generator: burst at the capture's trigger
constexpr int32_t generator_burst_mode = 1;
constexpr int32_t adc_buffer_middle = 8192;   // trigger delay 0 puts the trigger mid-buffer

// Echo model.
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

double noise(uint64_t seed, int64_t raw_index) {
  const uint64_t key = splitmix(seed) ^ static_cast<uint64_t>(raw_index);
  return noise_volts * (unit_random(key) + unit_random(key ^ 0xa5a5a5a5a5a5a5a5ull) - 1.0);
}

// Index of the generator sample playing at `time`, or -1 when output 1 gives no curve (0 V).
int64_t tgc_index(const rp_sim_line_request& request, double time) {
  if (request.tgc_length == 0 || request.tgc == nullptr) return -1;
  const double position = time * request.tgc_frequency * request.tgc_length;
  return static_cast<int64_t>(std::clamp(std::floor(position), 0.0, static_cast<double>(request.tgc_length - 1)));
}

int32_t decimation_factor(int32_t code) {
  constexpr int32_t factors[] = {1, 8, 64};
  return factors[code];
}

int32_t step_per_turn_from_pins(int32_t m1, int32_t m2, int32_t m3) {
  if (m3) return 16384;  // the driver's finest microstep whenever its third mode input is high
  return 1024 << (m1 + 2 * m2);
}

struct generator_channel {
  int32_t waveform = 0;
  int32_t mode = 0;
  int32_t burst_count = 1;
  float amplitude = 0.0f;
  float frequency = 1000.0f;
  int32_t trigger_source = 1;
  bool enabled = false;
  std::vector<float> samples;
};

struct capture {
  bool valid = false;  // false: no trigger since the capture was armed, the buffer holds only noise
  float angle = 0.0f;
  int32_t trigger_delay = 0;
  int32_t decimation = 1;
  bool averaging = true;
  std::vector<float> tgc;  // generator output 1 as it played from this trigger
  float tgc_frequency = 0.0f;
  uint64_t noise_seed = 0;
};

struct board {
  std::mutex lock;

  // Faults and trace.
  bool init_fail = false;
  bool no_trigger = false;
  bool recording = false;
  std::string trace_path;
  bool trace_started = false;  // the trace file has been created by this process
  std::vector<std::string> calls;
  size_t pending_bytes = 0;
  size_t pending_lines = 0;

  bool initialised = false;
  int32_t init_calls = 0;
  int32_t release_calls = 0;

  int32_t direction[rp_sim_pins] = {};
  int32_t latch[rp_sim_pins] = {};

  int32_t motor_units = rp_sim_start_units;
  std::vector<rp_sim_step_run> step_runs;

  generator_channel generator[2];

  int32_t decimation_code = 0;
  bool averaging = true;
  int32_t gain[2] = {};
  int32_t trigger_source = 0;
  int32_t trigger_delay = 0;
  bool armed = false;
  int32_t triggers = 0;
  int32_t state_queries = 0;
  capture last;
};

board& sim() {
  // Never destroyed: a detached scan thread may still call in while the process exits.
  static board* const b = new board;
  return *b;
}

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void flush_trace(board& b);

void read_environment(board& b) {
  b.init_fail = env_flag("RP_SIM_INIT_FAIL");
  b.no_trigger = env_flag("RP_SIM_NO_TRIGGER");
  const char* path = std::getenv("RP_SIM_TRACE");
  b.trace_path = path != nullptr ? path : "";
  if (!b.trace_path.empty()) b.recording = true;
}

void flush_at_exit() {
  board& b = sim();
  std::lock_guard<std::mutex> hold(b.lock);
  flush_trace(b);
}

// Taken by every entry point: the environment is read once, on the first call of the process.
std::unique_lock<std::mutex> enter() {
  board& b = sim();
  std::unique_lock<std::mutex> hold(b.lock);
  static bool environment_read = false;
  if (!environment_read) {
    environment_read = true;
    read_environment(b);
    std::atexit(flush_at_exit);
  }
  return hold;
}

// Appends what is recorded but not yet written; the first flush of the process starts the file.
void flush_trace(board& b) {
  if (b.trace_path.empty() || b.pending_bytes == 0) return;
  FILE* f = std::fopen(b.trace_path.c_str(), b.trace_started ? "a" : "w");
  if (f == nullptr) return;
  b.trace_started = true;
  const size_t first = b.calls.size() - std::min(b.calls.size(), b.pending_lines);
  for (size_t i = first; i < b.calls.size(); ++i) {
    std::fputs(b.calls[i].c_str(), f);
    std::fputc('\n', f);
  }
  std::fclose(f);
  b.pending_bytes = 0;
  b.pending_lines = 0;
  // A file trace does not need the lines kept: a long scan must not grow the record without end.
  b.calls.clear();
}

void append(std::string& line, int32_t v) { line += ' ' + std::to_string(v); }
void append(std::string& line, uint32_t v) { line += ' ' + std::to_string(v); }
void append(std::string& line, float v) {
  char text[32];
  std::snprintf(text, sizeof text, " %.9g", static_cast<double>(v));
  line += text;
}

constexpr size_t trace_flush_bytes = 4u << 20;

void keep_line(board& b, std::string line) {
  b.pending_bytes += line.size() + 1;
  ++b.pending_lines;
  b.calls.push_back(std::move(line));
  if (b.pending_bytes > trace_flush_bytes) flush_trace(b);
}

template <typename... Args>
void record(board& b, const char* name, Args... args) {
  if (!b.recording) return;
  std::string line = name;
  (append(line, args), ...);
  keep_line(b, std::move(line));
}

bool valid_pin(int32_t pin) { return pin >= 0 && pin < rp_sim_pins; }
bool valid_channel(int32_t channel) { return channel == 0 || channel == 1; }

int32_t pin_level(const board& b, int32_t pin) { return b.direction[pin] == 1 ? b.latch[pin] : 0; }

int32_t motor_step_per_turn(const board& b) {
  return step_per_turn_from_pins(pin_level(b, pin_mode_1), pin_level(b, pin_mode_2), pin_level(b, pin_mode_3));
}

void motor_step(board& b) {
  const int32_t dir = pin_level(b, pin_direction);
  const int32_t units = rp_sim_units_per_turn / motor_step_per_turn(b);
  // Direction 1 runs towards the end stop at 0; the motor stalls there.
  b.motor_units = dir == 0 ? b.motor_units + units : std::max(0, b.motor_units - units);
  if (b.step_runs.empty() || b.step_runs.back().direction != dir) b.step_runs.push_back({dir, 0});
  ++b.step_runs.back().count;
}

float motor_angle(const board& b) {
  return static_cast<float>(b.motor_units * 360.0 / rp_sim_units_per_turn);
}

void trigger_capture(board& b) {
  b.armed = false;
  ++b.triggers;
  capture& c = b.last;
  c.valid = true;
  c.angle = motor_angle(b);
  c.trigger_delay = b.trigger_delay;
  c.decimation = decimation_factor(b.decimation_code);
  c.averaging = b.averaging;
  c.noise_seed = static_cast<uint64_t>(b.triggers);
  const generator_channel& g = b.generator[0];
  c.tgc.clear();
  c.tgc_frequency = g.frequency;
  // The TGC control follows output 1 only when its burst starts with this capture.
  if (g.enabled && g.mode == generator_burst_mode && g.trigger_source == trigger_with_capture) {
    for (float s : g.samples) c.tgc.push_back(std::clamp(g.amplitude * s, -rp_sim_full_scale, rp_sim_full_scale));
  }
}

void set_pin(board& b, int32_t pin, int32_t state) {
  const int32_t before = pin_level(b, pin);
  b.latch[pin] = state;
  const int32_t after = pin_level(b, pin);
  if (pin == pin_step && before == 0 && after == 1 && pin_level(b, pin_enable) == 1) motor_step(b);
  if (pin == pin_pulse && before == 1 && after == 0 && b.armed && b.trigger_source == trigger_on_pulse_fall &&
      !b.no_trigger)
    trigger_capture(b);
}

}  // namespace

// ---- Board library ----

extern "C" {

int32_t rp_Init(void) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_Init");
  ++b.init_calls;
  if (b.init_fail) return rp_sim_error_init;
  b.initialised = true;
  return rp_sim_ok;
}

int32_t rp_Release(void) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_Release");
  ++b.release_calls;
  b.initialised = false;
  flush_trace(b);
  return rp_sim_ok;
}

int32_t rp_DpinSetDirection(int32_t pin, int32_t direction) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_DpinSetDirection", pin, direction);
  if (!valid_pin(pin) || (direction != 0 && direction != 1)) return rp_sim_error_out_of_range;
  b.direction[pin] = direction;
  return rp_sim_ok;
}

int32_t rp_DpinSetState(int32_t pin, int32_t state) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_DpinSetState", pin, state);
  if (!valid_pin(pin) || (state != 0 && state != 1)) return rp_sim_error_out_of_range;
  set_pin(b, pin, state);
  return rp_sim_ok;
}

int32_t rp_DpinGetState(int32_t pin, int32_t* state) {
  auto hold = enter();
  board& b = sim();
  if (!valid_pin(pin) || state == nullptr) {
    record(b, "rp_DpinGetState", pin);
    return rp_sim_error_out_of_range;
  }
  *state = pin_level(b, pin);
  record(b, "rp_DpinGetState", pin, *state);
  return rp_sim_ok;
}

int32_t rp_GenWaveform(int32_t channel, int32_t type) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenWaveform", channel, type);
  if (!valid_channel(channel) || type < 0 || type > 9) return rp_sim_error_out_of_range;
  b.generator[channel].waveform = type;
  return rp_sim_ok;
}

int32_t rp_GenArbWaveform(int32_t channel, float* waveform, uint32_t length) {
  auto hold = enter();
  board& b = sim();
  if (b.recording) {
    std::string line = "rp_GenArbWaveform";
    append(line, channel);
    append(line, length);
    if (waveform != nullptr)
      for (uint32_t i = 0; i < length; ++i) append(line, waveform[i]);
    keep_line(b, std::move(line));
  }
  if (!valid_channel(channel) || waveform == nullptr) return rp_sim_error_out_of_range;
  if (length > rp_sim_generator_samples) return rp_sim_error_too_long;
  b.generator[channel].samples.assign(waveform, waveform + length);
  return rp_sim_ok;
}

int32_t rp_GenMode(int32_t channel, int32_t mode) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenMode", channel, mode);
  if (!valid_channel(channel) || mode < 0 || mode > 2) return rp_sim_error_out_of_range;
  b.generator[channel].mode = mode;
  return rp_sim_ok;
}

int32_t rp_GenBurstCount(int32_t channel, int32_t count) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenBurstCount", channel, count);
  if (!valid_channel(channel) || count < 1) return rp_sim_error_out_of_range;
  b.generator[channel].burst_count = count;
  return rp_sim_ok;
}

int32_t rp_GenAmp(int32_t channel, float amplitude) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenAmp", channel, amplitude);
  if (!valid_channel(channel) || !(amplitude >= 0.0f && amplitude <= rp_sim_full_scale))
    return rp_sim_error_out_of_range;
  b.generator[channel].amplitude = amplitude;
  return rp_sim_ok;
}

int32_t rp_GenFreq(int32_t channel, float frequency) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenFreq", channel, frequency);
  if (!valid_channel(channel) || !(frequency > 0.0f && frequency <= 62.5e6f)) return rp_sim_error_out_of_range;
  b.generator[channel].frequency = frequency;
  return rp_sim_ok;
}

int32_t rp_GenTriggerSource(int32_t channel, int32_t source) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenTriggerSource", channel, source);
  if (!valid_channel(channel) || source < 1 || source > 4) return rp_sim_error_out_of_range;
  b.generator[channel].trigger_source = source;
  return rp_sim_ok;
}

int32_t rp_GenOutEnable(int32_t channel) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenOutEnable", channel);
  if (!valid_channel(channel)) return rp_sim_error_out_of_range;
  b.generator[channel].enabled = true;
  return rp_sim_ok;
}

int32_t rp_GenOutDisable(int32_t channel) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenOutDisable", channel);
  if (!valid_channel(channel)) return rp_sim_error_out_of_range;
  b.generator[channel].enabled = false;
  return rp_sim_ok;
}

int32_t rp_AcqSetDecimation(int32_t decimation) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_AcqSetDecimation", decimation);
  if (decimation < 0 || decimation > 2) return rp_sim_error_out_of_range;
  b.decimation_code = decimation;
  return rp_sim_ok;
}

int32_t rp_AcqSetAveraging(int32_t enabled) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_AcqSetAveraging", enabled);
  b.averaging = enabled != 0;
  return rp_sim_ok;
}

int32_t rp_AcqSetGain(int32_t channel, int32_t state) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_AcqSetGain", channel, state);
  if (!valid_channel(channel) || (state != 0 && state != 1)) return rp_sim_error_out_of_range;
  b.gain[channel] = state;
  return rp_sim_ok;
}

int32_t rp_AcqStart(void) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_AcqStart");
  b.armed = true;
  b.last.valid = false;
  return rp_sim_ok;
}

int32_t rp_AcqSetTriggerSrc(int32_t source) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_AcqSetTriggerSrc", source);
  if (source < 0 || source > 9) return rp_sim_error_out_of_range;
  b.trigger_source = source;
  return rp_sim_ok;
}

int32_t rp_AcqSetTriggerDelay(int32_t decimated_samples) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_AcqSetTriggerDelay", decimated_samples);
  b.trigger_delay = decimated_samples;
  return rp_sim_ok;
}

int32_t rp_AcqGetTriggerState(int32_t* state) {
  auto hold = enter();
  board& b = sim();
  ++b.state_queries;
  if (state == nullptr) return rp_sim_error_out_of_range;
  *state = b.last.valid ? 0 : 1;
  // The firmware polls without pause: only the answer that ends the wait is worth a trace line.
  if (*state == 0) record(b, "rp_AcqGetTriggerState", *state);
  return rp_sim_ok;
}

int32_t rp_AcqGetLatestDataV(int32_t channel, uint32_t* size, float* buffer) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_AcqGetLatestDataV", channel, size != nullptr ? *size : 0u);
  if (!valid_channel(channel) || size == nullptr || buffer == nullptr) return rp_sim_error_out_of_range;
  // The board holds one buffer of samples per input: a longer request gets the latest that many.
  const uint32_t count = std::min(*size, rp_sim_adc_samples);
  *size = count;
  const capture& c = b.last;
  rp_sim_line_request request{};
  request.decimation = decimation_factor(b.decimation_code);
  request.averaging = b.averaging;
  request.noise_seed = 0x10000000ull + static_cast<uint64_t>(b.triggers);
  request.first_sample = b.trigger_delay + adc_buffer_middle - static_cast<int32_t>(count);
  if (c.valid && channel == 0) {
    request.angle = c.angle;
    request.first_sample = c.trigger_delay + adc_buffer_middle - static_cast<int32_t>(count);
    request.decimation = c.decimation;
    request.averaging = c.averaging;
    request.tgc = c.tgc.data();
    request.tgc_length = static_cast<uint32_t>(c.tgc.size());
    request.tgc_frequency = c.tgc_frequency;
    request.noise_seed = c.noise_seed;
    rp_sim_make_line(request, buffer, count);
  } else {
    // Untriggered, or the unconnected input 2: only the noise floor.
    for (uint32_t k = 0; k < count; ++k)
      buffer[k] = static_cast<float>(noise(request.noise_seed, static_cast<int64_t>(request.first_sample) + k));
  }
  return rp_sim_ok;
}

}  // extern "C"

// ---- Control side ----

void rp_sim_reset() {
  board& b = sim();
  auto hold = enter();
  const bool started = b.trace_started;
  const std::string path = b.trace_path;
  flush_trace(b);
  b.calls.clear();
  b.pending_bytes = 0;
  b.pending_lines = 0;
  b.initialised = false;
  b.init_calls = 0;
  b.release_calls = 0;
  std::fill(std::begin(b.direction), std::end(b.direction), 0);
  std::fill(std::begin(b.latch), std::end(b.latch), 0);
  b.motor_units = rp_sim_start_units;
  b.step_runs.clear();
  b.generator[0] = generator_channel{};
  b.generator[1] = generator_channel{};
  b.decimation_code = 0;
  b.averaging = true;
  b.gain[0] = b.gain[1] = 0;
  b.trigger_source = 0;
  b.trigger_delay = 0;
  b.armed = false;
  b.triggers = 0;
  b.state_queries = 0;
  b.last = capture{};
  read_environment(b);
  b.recording = true;
  b.trace_started = started && path == b.trace_path;
}

void rp_sim_set_init_fail(bool fail) {
  auto hold = enter();
  sim().init_fail = fail;
}

void rp_sim_set_no_trigger(bool never) {
  auto hold = enter();
  sim().no_trigger = never;
}

rp_sim_board rp_sim_board_state() {
  auto hold = enter();
  const board& b = sim();
  return {b.initialised, b.init_calls, b.release_calls};
}

rp_sim_pin rp_sim_pin_state(int32_t pin) {
  auto hold = enter();
  const board& b = sim();
  if (!valid_pin(pin)) return {0, 0};
  return {b.direction[pin], pin_level(b, pin)};
}

rp_sim_motor rp_sim_motor_state() {
  auto hold = enter();
  const board& b = sim();
  const int32_t per_turn = motor_step_per_turn(b);
  return {b.motor_units, per_turn, b.motor_units / (rp_sim_units_per_turn / per_turn), motor_angle(b)};
}

void rp_sim_set_motor_angle(float degrees) {
  auto hold = enter();
  const double units = std::round(static_cast<double>(degrees) / 360.0 * rp_sim_units_per_turn);
  sim().motor_units = std::max(0, static_cast<int32_t>(units));
}

std::vector<rp_sim_step_run> rp_sim_step_runs() {
  auto hold = enter();
  return sim().step_runs;
}

rp_sim_generator rp_sim_generator_state(int32_t channel) {
  auto hold = enter();
  if (!valid_channel(channel)) return {};
  const generator_channel& g = sim().generator[channel];
  return {g.waveform, g.mode, g.burst_count, g.amplitude, g.frequency, g.trigger_source, g.enabled, g.samples};
}

rp_sim_acquisition rp_sim_acquisition_state() {
  auto hold = enter();
  const board& b = sim();
  return {b.decimation_code, decimation_factor(b.decimation_code), b.averaging, {b.gain[0], b.gain[1]},
          b.trigger_source, b.trigger_delay, b.armed, b.triggers, b.state_queries};
}

std::vector<std::string> rp_sim_calls() {
  auto hold = enter();
  return sim().calls;
}

void rp_sim_record_calls(bool on) {
  auto hold = enter();
  sim().recording = on;
}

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

void rp_sim_make_line(const rp_sim_line_request& request, float* volts, uint32_t count) {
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
  // One generator sample lasts about three ADC samples: work the gain out once per sample.
  int64_t gain_index = -2;
  double gain = 0.0;
  for (uint32_t k = 0; k < count; ++k) {
    const int64_t group = request.averaging ? m : 1;
    double sum = 0.0;
    for (int64_t r = 0; r < group; ++r) {
      const int64_t n = raw_first + k * m + r;
      const int64_t index = tgc_index(request, n / rp_sim_adc_rate);
      if (index != gain_index) {
        gain_index = index;
        gain = gain_linear(index < 0 ? 0.0f : request.tgc[index]);
      }
      const double amplified = echo[static_cast<size_t>(n - raw_first)] * gain;
      sum += std::clamp(amplified + noise(request.noise_seed, n), -1.0, 1.0);
    }
    volts[k] = static_cast<float>(sum / group);
  }
}
