// The simulated board: every board library function the firmware calls, as strict as the board.
// It models what the firmware relies on (pins, the motor behind its step/direction driver, the
// generator playing the TGC ramp, one ADC capture per trigger with echoes from a built-in phantom),
// refuses what the board refuses with the board library's error codes, and keeps a clock of its
// own; plus the control side declared in rp_sim_control.h.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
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

// Acquisition trigger sources, as the board numbers them; the pulse pin stands for the external
// trigger input.
constexpr int32_t acq_trigger_disabled = 0;
constexpr int32_t acq_trigger_now = 1;
constexpr int32_t acq_trigger_pulse_fall = 6;
constexpr int32_t acq_trigger_pulse_rise = 7;
constexpr int32_t acq_trigger_sources = 10;  // 0..9 exist; 2..5, 8, 9 are not modelled

// Generator trigger sources and modes.
constexpr int32_t gen_trigger_internal = 1;    // the burst starts when the output is enabled
constexpr int32_t gen_trigger_pulse_fall = 2;  // the capture's trigger
constexpr int32_t gen_trigger_pulse_rise = 3;
constexpr int32_t gen_trigger_gated = 4;       // not modelled
constexpr int32_t gen_mode_continuous = 0;
constexpr int32_t gen_mode_burst = 1;
constexpr int32_t gen_mode_stream = 2;         // not modelled
constexpr int32_t gen_burst_without_end = -1;
constexpr int32_t gen_burst_max = 50000;
constexpr float gen_frequency_max = 62.5e6f;

// Generator waveforms. PWM (6) and sweep (9) exist on the board but are not modelled.
constexpr int32_t wave_sine = 0;
constexpr int32_t wave_square = 1;
constexpr int32_t wave_triangle = 2;
constexpr int32_t wave_ramp_up = 3;
constexpr int32_t wave_ramp_down = 4;
constexpr int32_t wave_dc = 5;
constexpr int32_t wave_pwm = 6;
constexpr int32_t wave_arbitrary = 7;
constexpr int32_t wave_dc_negative = 8;
constexpr int32_t wave_sweep = 9;

constexpr int32_t decimation_codes_modelled = 3;  // 1, 8, 64
constexpr int32_t decimation_codes = 6;           // the board also has 1024, 8192, 65536
constexpr int32_t adc_buffer_middle = 8192;       // trigger delay 0 puts the trigger mid-buffer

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

int32_t decimation_factor(int32_t code) {
  constexpr int32_t factors[] = {1, 8, 64};
  return factors[code];
}

int32_t step_per_turn_from_pins(int32_t m1, int32_t m2, int32_t m3) {
  if (m3) return 16384;  // the driver's finest microstep whenever its third mode input is high
  return 1024 << (m1 + 2 * m2);
}

// One period of a standard waveform, `phase` in [0, 1).
float standard_wave(int32_t type, double phase) {
  switch (type) {
    case wave_sine: return static_cast<float>(std::sin(2.0 * std::numbers::pi * phase));
    case wave_square: return phase < 0.5 ? 1.0f : -1.0f;
    case wave_triangle: return static_cast<float>(phase < 0.5 ? -1.0 + 4.0 * phase : 3.0 - 4.0 * phase);
    case wave_ramp_up: return static_cast<float>(-1.0 + 2.0 * phase);
    case wave_ramp_down: return static_cast<float>(1.0 - 2.0 * phase);
    case wave_dc: return 1.0f;
    case wave_dc_negative: return -1.0f;
    default: return 0.0f;
  }
}

struct generator_channel {
  int32_t waveform = wave_sine;
  int32_t mode = gen_mode_continuous;
  int32_t burst_count = 1;
  float amplitude = 0.0f;
  float frequency = 1000.0f;
  int32_t trigger_source = gen_trigger_internal;
  bool enabled = false;
  std::vector<float> samples;  // the arbitrary waveform
  double started_us = -1.0;    // board time the output began its waveform (enable, or a burst); -1: never
  int32_t bursts = 0;
  bool clip_told = false;      // the trace has said how this configuration clips
};

// What output 1 plays, amplitude applied and clipped at +-1 V: the arbitrary samples, or one
// period of a standard waveform in a buffer of the board's size.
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
    if (std::fabs(out) > rp_sim_full_scale) ++beyond;
    v = std::clamp(out, -rp_sim_full_scale, rp_sim_full_scale);
  }
  if (clipped != nullptr) *clipped = beyond;
  return table;
}

struct capture {
  bool valid = false;  // false: no trigger since the capture was armed, the buffer holds only noise
  float angle = 0.0f;
  int32_t trigger_delay = 0;
  int32_t decimation = 1;
  bool averaging = true;
  bool high_gain = false;
  std::vector<float> tgc;  // generator output 1 as it played from this trigger
  float tgc_frequency = 0.0f;
  double tgc_offset = 0.0;
  int32_t tgc_periods = 1;
  float tgc_before = 0.0f;
  uint64_t noise_seed = 0;
};

// The step/direction driver's view of its step input.
struct driver_state {
  double rise_us = 0.0;           // last rising edge of the step input
  double fall_us = -1e18;         // last falling edge
  double low_before_us = 1e18;    // how long the input was low before the last rising edge
  double last_step_us = -1e18;    // rising edge of the last step the driver acted on
  // Latched at the rising edge, as the driver reads them.
  bool enabled = false;
  int32_t direction = 0;
  int32_t step_per_turn = 1024;
};

using clock_type = std::chrono::steady_clock;

struct board {
  std::mutex lock;

  // Faults and trace.
  bool init_fail = false;
  bool no_trigger = false;
  bool recording = false;
  bool trace_time = false;
  std::string trace_path;
  bool trace_started = false;  // the trace file has been created by this process
  std::vector<std::string> calls;
  size_t pending_bytes = 0;
  size_t pending_lines = 0;
  bool poll_refusal_last = false;  // the last trace lines are a refused trigger-state poll

  // Clock.
  clock_type::time_point origin = clock_type::now();
  bool clock_held = false;
  double held_us = 0.0;

  bool initialised = false;
  int32_t init_calls = 0;
  int32_t release_calls = 0;
  int32_t refused = 0;
  int32_t last_error = rp_sim_ok;

  int32_t direction[rp_sim_pins] = {};
  int32_t latch[rp_sim_pins] = {};

  int32_t motor_units = rp_sim_start_units;
  std::vector<rp_sim_step_run> step_runs;
  driver_state driver;
  int32_t missed = 0;
  int32_t blocked = 0;

  generator_channel generator[2];

  int32_t decimation_code = 0;
  bool averaging = true;
  int32_t gain[2] = {};
  int32_t trigger_source = acq_trigger_disabled;
  int32_t trigger_delay = 0;
  bool armed = false;
  int32_t triggers = 0;
  int32_t state_queries = 0;
  double trigger_time_us = 0.0;
  uint64_t adc_clipped = 0;
  capture last;
};

board& sim() {
  // Never destroyed: a detached scan thread may still call in while the process exits.
  static board* const b = new board;
  return *b;
}

double now_us(const board& b) {
  if (b.clock_held) return b.held_us;
  return std::chrono::duration<double, std::micro>(clock_type::now() - b.origin).count();
}

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void flush_trace(board& b);

void read_environment(board& b) {
  b.init_fail = env_flag("RP_SIM_INIT_FAIL");
  b.no_trigger = env_flag("RP_SIM_NO_TRIGGER");
  b.trace_time = env_flag("RP_SIM_TRACE_TIME");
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
  b.poll_refusal_last = false;
  if (b.trace_time) line = std::to_string(static_cast<int64_t>(std::floor(now_us(b)))) + ' ' + line;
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

// A line of the board's own in the trace, after the call it concerns.
[[gnu::format(printf, 2, 3)]] void remark(board& b, const char* format, ...) {
  if (!b.recording) return;
  char text[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  keep_line(b, std::string("# ") + text);
}

// Counts a refused call, says why in the trace and gives the code back for the call to return.
[[gnu::format(printf, 3, 4)]] int32_t refuse(board& b, int32_t code, const char* format, ...) {
  ++b.refused;
  b.last_error = code;
  char why[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(why, sizeof why, format, args);
  va_end(args);
  remark(b, "refused %d: %s", static_cast<int>(code), why);
  return code;
}

int32_t refuse_closed(board& b) { return refuse(b, rp_sim_error_not_open, "the board is not open"); }

int32_t refuse_channel(board& b, int32_t channel) {
  return refuse(b, rp_sim_error_out_of_range, "no channel %d", static_cast<int>(channel));
}

bool valid_pin(int32_t pin) { return pin >= 0 && pin < rp_sim_pins; }
bool valid_channel(int32_t channel) { return channel == 0 || channel == 1; }

int32_t pin_level(const board& b, int32_t pin) { return b.direction[pin] == 1 ? b.latch[pin] : 0; }

int32_t motor_step_per_turn(const board& b) {
  return step_per_turn_from_pins(pin_level(b, pin_mode_1), pin_level(b, pin_mode_2), pin_level(b, pin_mode_3));
}

float motor_angle(const board& b) {
  return static_cast<float>(b.motor_units * 360.0 / rp_sim_units_per_turn);
}

void step_rises(board& b, double t) {
  driver_state& d = b.driver;
  d.low_before_us = t - d.fall_us;
  d.rise_us = t;
  d.enabled = pin_level(b, pin_enable) == 1;
  d.direction = pin_level(b, pin_direction);
  d.step_per_turn = motor_step_per_turn(b);
}

// The driver acts on a step pulse once it has ended: with the levels it latched at the rising
// edge, if the pulse and the low time before it were long enough, and the rotor follows if the
// step came no sooner after the last one than its pull-out period in that mode.
void step_falls(board& b, double t) {
  driver_state& d = b.driver;
  d.fall_us = t;
  if (!d.enabled) return;  // a disabled driver ignores its step input
  const double high = t - d.rise_us;
  if (high < rp_sim_step_pulse_us || d.low_before_us < rp_sim_step_pulse_us) {
    ++b.missed;
    remark(b, "missed step: %.3f us high after %.3f us low, the driver needs %.3f us", high,
           std::min(d.low_before_us, 1e9), rp_sim_step_pulse_us);
    return;
  }
  const double period = d.rise_us - d.last_step_us;
  d.last_step_us = d.rise_us;
  const double pull_out = rp_sim_pull_out_period_us(d.step_per_turn);
  if (period < pull_out) {
    ++b.missed;
    remark(b, "missed step: %.3f us after the last step, the motor pulls out below %.3f us", period, pull_out);
    return;
  }
  const int32_t units = rp_sim_units_per_turn / d.step_per_turn;
  // Direction 1 runs towards the end stop at 0; the shaft stops there.
  if (d.direction == 0) {
    b.motor_units += units;
  } else if (b.motor_units == 0) {
    ++b.blocked;
  } else {
    b.motor_units = std::max(0, b.motor_units - units);
  }
  if (b.step_runs.empty() || b.step_runs.back().direction != d.direction) b.step_runs.push_back({d.direction, 0});
  ++b.step_runs.back().count;
}

void start_burst(board& b, int32_t channel, double t) {
  generator_channel& g = b.generator[channel];
  g.started_us = t;
  ++g.bursts;
}

void trigger_capture(board& b, double t) {
  b.armed = false;
  // The board disarms its trigger once it has fired: the next capture needs its source again.
  b.trigger_source = acq_trigger_disabled;
  b.trigger_time_us = t;
  ++b.triggers;
  capture& c = b.last;
  c.valid = true;
  c.angle = motor_angle(b);
  c.trigger_delay = b.trigger_delay;
  c.decimation = decimation_factor(b.decimation_code);
  c.averaging = b.averaging;
  c.high_gain = b.gain[0] == 1;
  c.noise_seed = static_cast<uint64_t>(b.triggers);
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

// The pulse pin stands for the external trigger: it starts generator bursts and captures.
void pulse_edge(board& b, bool rising, double t) {
  for (int32_t ch = 0; ch < 2; ++ch) {
    const generator_channel& g = b.generator[ch];
    const int32_t source = rising ? gen_trigger_pulse_rise : gen_trigger_pulse_fall;
    if (g.enabled && g.mode == gen_mode_burst && g.trigger_source == source) start_burst(b, ch, t);
  }
  const int32_t source = rising ? acq_trigger_pulse_rise : acq_trigger_pulse_fall;
  if (b.armed && b.trigger_source == source && !b.no_trigger) trigger_capture(b, t);
}

// A pin's level may have changed (its latch or its direction): the driver and the trigger see edges.
void pin_changed(board& b, int32_t pin, int32_t before) {
  const int32_t after = pin_level(b, pin);
  if (before == after) return;
  const double t = now_us(b);
  if (pin == pin_step) {
    if (after == 1)
      step_rises(b, t);
    else
      step_falls(b, t);
  }
  if (pin == pin_pulse) pulse_edge(b, after == 1, t);
}

}  // namespace

// ---- Board library ----

extern "C" {

int32_t rp_Init(void) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_Init");
  ++b.init_calls;
  if (b.init_fail) return refuse(b, rp_sim_error_open_memory, "the board cannot be opened (RP_SIM_INIT_FAIL)");
  b.initialised = true;
  return rp_sim_ok;
}

int32_t rp_Release(void) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_Release");
  ++b.release_calls;
  int32_t result = rp_sim_ok;
  if (!b.initialised)
    result = refuse(b, rp_sim_error_release, "the board is not open");
  b.initialised = false;
  flush_trace(b);
  return result;
}

int32_t rp_DpinSetDirection(int32_t pin, int32_t direction) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_DpinSetDirection", pin, direction);
  if (!b.initialised) return refuse_closed(b);
  if (!valid_pin(pin)) return refuse(b, rp_sim_error_pin_number, "no pin %d", static_cast<int>(pin));
  if (direction != 0 && direction != 1)
    return refuse(b, rp_sim_error_out_of_range, "direction %d", static_cast<int>(direction));
  const int32_t before = pin_level(b, pin);
  b.direction[pin] = direction;
  pin_changed(b, pin, before);
  return rp_sim_ok;
}

int32_t rp_DpinSetState(int32_t pin, int32_t state) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_DpinSetState", pin, state);
  if (!b.initialised) return refuse_closed(b);
  if (!valid_pin(pin)) return refuse(b, rp_sim_error_pin_number, "no pin %d", static_cast<int>(pin));
  if (state != 0 && state != 1) return refuse(b, rp_sim_error_out_of_range, "level %d", static_cast<int>(state));
  if (b.direction[pin] != 1) return refuse(b, rp_sim_error_input_pin, "pin %d is an input", static_cast<int>(pin));
  const int32_t before = pin_level(b, pin);
  b.latch[pin] = state;
  pin_changed(b, pin, before);
  return rp_sim_ok;
}

int32_t rp_DpinGetState(int32_t pin, int32_t* state) {
  auto hold = enter();
  board& b = sim();
  if (!b.initialised || !valid_pin(pin) || state == nullptr) {
    record(b, "rp_DpinGetState", pin);
    if (!b.initialised) return refuse_closed(b);
    if (!valid_pin(pin)) return refuse(b, rp_sim_error_pin_number, "no pin %d", static_cast<int>(pin));
    return refuse(b, rp_sim_error_no_argument, "no level to write");
  }
  *state = pin_level(b, pin);
  record(b, "rp_DpinGetState", pin, *state);
  return rp_sim_ok;
}

int32_t rp_GenWaveform(int32_t channel, int32_t type) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenWaveform", channel, type);
  if (!b.initialised) return refuse_closed(b);
  if (!valid_channel(channel)) return refuse_channel(b, channel);
  if (type == wave_pwm || type == wave_sweep)
    return refuse(b, rp_sim_error_unsupported, "waveform %d is not modelled", static_cast<int>(type));
  if (type < wave_sine || type > wave_sweep)
    return refuse(b, rp_sim_error_out_of_range, "no waveform %d", static_cast<int>(type));
  b.generator[channel].waveform = type;
  b.generator[channel].clip_told = false;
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
  if (!b.initialised) return refuse_closed(b);
  if (!valid_channel(channel)) return refuse_channel(b, channel);
  if (waveform == nullptr) return refuse(b, rp_sim_error_no_argument, "no samples");
  if (length == 0 || length > rp_sim_generator_samples)
    return refuse(b, rp_sim_error_out_of_range, "%u samples, the generator holds 1 to %u", length,
                  rp_sim_generator_samples);
  b.generator[channel].samples.assign(waveform, waveform + length);
  b.generator[channel].clip_told = false;
  return rp_sim_ok;
}

int32_t rp_GenMode(int32_t channel, int32_t mode) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenMode", channel, mode);
  if (!b.initialised) return refuse_closed(b);
  if (!valid_channel(channel)) return refuse_channel(b, channel);
  if (mode == gen_mode_stream) return refuse(b, rp_sim_error_unsupported, "stream mode is not modelled");
  if (mode != gen_mode_continuous && mode != gen_mode_burst)
    return refuse(b, rp_sim_error_out_of_range, "no mode %d", static_cast<int>(mode));
  b.generator[channel].mode = mode;
  return rp_sim_ok;
}

int32_t rp_GenBurstCount(int32_t channel, int32_t count) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenBurstCount", channel, count);
  if (!b.initialised) return refuse_closed(b);
  if (!valid_channel(channel)) return refuse_channel(b, channel);
  if (count != gen_burst_without_end && (count < 1 || count > gen_burst_max))
    return refuse(b, rp_sim_error_out_of_range, "burst count %d", static_cast<int>(count));
  b.generator[channel].burst_count = count;
  return rp_sim_ok;
}

int32_t rp_GenAmp(int32_t channel, float amplitude) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenAmp", channel, amplitude);
  if (!b.initialised) return refuse_closed(b);
  if (!valid_channel(channel)) return refuse_channel(b, channel);
  if (!(amplitude >= 0.0f && amplitude <= rp_sim_full_scale))
    return refuse(b, rp_sim_error_out_of_range, "amplitude %g V", static_cast<double>(amplitude));
  b.generator[channel].amplitude = amplitude;
  b.generator[channel].clip_told = false;
  return rp_sim_ok;
}

int32_t rp_GenFreq(int32_t channel, float frequency) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenFreq", channel, frequency);
  if (!b.initialised) return refuse_closed(b);
  if (!valid_channel(channel)) return refuse_channel(b, channel);
  if (!(frequency > 0.0f && frequency <= gen_frequency_max))
    return refuse(b, rp_sim_error_out_of_range, "frequency %g Hz", static_cast<double>(frequency));
  b.generator[channel].frequency = frequency;
  return rp_sim_ok;
}

int32_t rp_GenTriggerSource(int32_t channel, int32_t source) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenTriggerSource", channel, source);
  if (!b.initialised) return refuse_closed(b);
  if (!valid_channel(channel)) return refuse_channel(b, channel);
  if (source == gen_trigger_gated) return refuse(b, rp_sim_error_unsupported, "gated bursts are not modelled");
  if (source < gen_trigger_internal || source > gen_trigger_gated)
    return refuse(b, rp_sim_error_out_of_range, "no trigger source %d", static_cast<int>(source));
  b.generator[channel].trigger_source = source;
  return rp_sim_ok;
}

int32_t rp_GenOutEnable(int32_t channel) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenOutEnable", channel);
  if (!b.initialised) return refuse_closed(b);
  if (!valid_channel(channel)) return refuse_channel(b, channel);
  generator_channel& g = b.generator[channel];
  if (!g.enabled) {
    g.enabled = true;
    g.started_us = -1.0;
    g.bursts = 0;
    // A continuous waveform, or a burst on the internal trigger, starts when the output comes on.
    if (g.mode == gen_mode_continuous || g.trigger_source == gen_trigger_internal) start_burst(b, channel, now_us(b));
  }
  return rp_sim_ok;
}

int32_t rp_GenOutDisable(int32_t channel) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_GenOutDisable", channel);
  if (!b.initialised) return refuse_closed(b);
  if (!valid_channel(channel)) return refuse_channel(b, channel);
  b.generator[channel].enabled = false;
  return rp_sim_ok;
}

int32_t rp_AcqSetDecimation(int32_t decimation) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_AcqSetDecimation", decimation);
  if (!b.initialised) return refuse_closed(b);
  if (decimation >= decimation_codes_modelled && decimation < decimation_codes)
    return refuse(b, rp_sim_error_unsupported, "decimation code %d is not modelled", static_cast<int>(decimation));
  if (decimation < 0 || decimation >= decimation_codes)
    return refuse(b, rp_sim_error_out_of_range, "no decimation code %d", static_cast<int>(decimation));
  b.decimation_code = decimation;
  return rp_sim_ok;
}

int32_t rp_AcqSetAveraging(int32_t enabled) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_AcqSetAveraging", enabled);
  if (!b.initialised) return refuse_closed(b);
  b.averaging = enabled != 0;
  return rp_sim_ok;
}

int32_t rp_AcqSetGain(int32_t channel, int32_t state) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_AcqSetGain", channel, state);
  if (!b.initialised) return refuse_closed(b);
  if (!valid_channel(channel)) return refuse_channel(b, channel);
  if (state != 0 && state != 1) return refuse(b, rp_sim_error_out_of_range, "gain setting %d", static_cast<int>(state));
  b.gain[channel] = state;
  return rp_sim_ok;
}

int32_t rp_AcqStart(void) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_AcqStart");
  if (!b.initialised) return refuse_closed(b);
  b.armed = true;
  b.last.valid = false;
  return rp_sim_ok;
}

int32_t rp_AcqSetTriggerSrc(int32_t source) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_AcqSetTriggerSrc", source);
  if (!b.initialised) return refuse_closed(b);
  if (source < 0 || source >= acq_trigger_sources)
    return refuse(b, rp_sim_error_out_of_range, "no trigger source %d", static_cast<int>(source));
  if (source != acq_trigger_disabled && source != acq_trigger_now && source != acq_trigger_pulse_fall &&
      source != acq_trigger_pulse_rise)
    return refuse(b, rp_sim_error_unsupported, "trigger source %d is not modelled", static_cast<int>(source));
  b.trigger_source = source;
  if (source == acq_trigger_now && b.armed && !b.no_trigger) trigger_capture(b, now_us(b));
  return rp_sim_ok;
}

int32_t rp_AcqSetTriggerDelay(int32_t decimated_samples) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_AcqSetTriggerDelay", decimated_samples);
  if (!b.initialised) return refuse_closed(b);
  b.trigger_delay = decimated_samples;
  return rp_sim_ok;
}

int32_t rp_AcqGetTriggerState(int32_t* state) {
  auto hold = enter();
  board& b = sim();
  ++b.state_queries;
  if (!b.initialised || state == nullptr) {
    // Polled without pause: a run of refused polls is traced once.
    if (b.poll_refusal_last) {
      ++b.refused;
      return b.last_error;
    }
    record(b, "rp_AcqGetTriggerState");
    const int32_t code =
        !b.initialised ? refuse_closed(b) : refuse(b, rp_sim_error_no_argument, "no state to write");
    b.poll_refusal_last = b.recording;
    return code;
  }
  *state = b.last.valid ? 0 : 1;
  // The firmware polls without pause: only the answer that ends the wait is worth a trace line.
  if (*state == 0) record(b, "rp_AcqGetTriggerState", *state);
  return rp_sim_ok;
}

int32_t rp_AcqGetLatestDataV(int32_t channel, uint32_t* size, float* buffer) {
  auto hold = enter();
  board& b = sim();
  record(b, "rp_AcqGetLatestDataV", channel, size != nullptr ? *size : 0u);
  if (!b.initialised) return refuse_closed(b);
  if (!valid_channel(channel)) return refuse_channel(b, channel);
  if (size == nullptr || buffer == nullptr) return refuse(b, rp_sim_error_no_argument, "no count or buffer");
  // The board holds one buffer of samples per input: a longer request gets the latest that many.
  const uint32_t count = std::min(*size, rp_sim_adc_samples);
  *size = count;
  const capture& c = b.last;
  if (c.valid && channel == 0) {
    rp_sim_line_request request{};
    request.angle = c.angle;
    request.first_sample = c.trigger_delay + adc_buffer_middle - static_cast<int32_t>(count);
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
      b.adc_clipped += clipped;
      remark(b, "adc clipped %llu samples at +-1 V", static_cast<unsigned long long>(clipped));
    }
  } else {
    // Untriggered, or the unconnected input 2: only the noise floor.
    const uint64_t seed = 0x10000000ull + static_cast<uint64_t>(b.triggers);
    const int64_t first = static_cast<int64_t>(b.trigger_delay) + adc_buffer_middle - count;
    for (uint32_t k = 0; k < count; ++k) buffer[k] = static_cast<float>(noise(seed, first + k));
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
  b.origin = clock_type::now();
  b.clock_held = false;
  b.held_us = 0.0;
  b.initialised = false;
  b.init_calls = 0;
  b.release_calls = 0;
  b.refused = 0;
  b.poll_refusal_last = false;
  b.last_error = rp_sim_ok;
  std::fill(std::begin(b.direction), std::end(b.direction), 0);
  std::fill(std::begin(b.latch), std::end(b.latch), 0);
  b.motor_units = rp_sim_start_units;
  b.step_runs.clear();
  b.driver = driver_state{};
  b.missed = 0;
  b.blocked = 0;
  b.generator[0] = generator_channel{};
  b.generator[1] = generator_channel{};
  b.decimation_code = 0;
  b.averaging = true;
  b.gain[0] = b.gain[1] = 0;
  b.trigger_source = acq_trigger_disabled;
  b.trigger_delay = 0;
  b.armed = false;
  b.triggers = 0;
  b.state_queries = 0;
  b.trigger_time_us = 0.0;
  b.adc_clipped = 0;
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

double rp_sim_time_us() {
  auto hold = enter();
  return now_us(sim());
}

void rp_sim_hold_clock(bool held) {
  auto hold = enter();
  board& b = sim();
  if (held == b.clock_held) return;
  if (held) {
    b.held_us = now_us(b);
  } else {
    b.origin = clock_type::now() - std::chrono::duration_cast<clock_type::duration>(
                                       std::chrono::duration<double, std::micro>(b.held_us));
  }
  b.clock_held = held;
}

void rp_sim_advance_clock(double microseconds) {
  auto hold = enter();
  board& b = sim();
  if (b.clock_held) b.held_us += std::max(0.0, microseconds);
}

rp_sim_board rp_sim_board_state() {
  auto hold = enter();
  const board& b = sim();
  return {b.initialised, b.init_calls, b.release_calls, b.refused, b.last_error};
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
  return {b.motor_units, per_turn,  b.motor_units / (rp_sim_units_per_turn / per_turn),
          motor_angle(b), b.motor_units <= 0, b.missed, b.blocked};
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
  uint32_t clipped = 0;
  played_table(g, &clipped);
  return {g.waveform, g.mode,    g.burst_count, g.amplitude, g.frequency, g.trigger_source,
          g.enabled,  g.samples, g.bursts,      clipped};
}

rp_sim_acquisition rp_sim_acquisition_state() {
  auto hold = enter();
  const board& b = sim();
  return {b.decimation_code, decimation_factor(b.decimation_code), b.averaging, {b.gain[0], b.gain[1]},
          b.trigger_source,  b.trigger_delay, b.armed, b.triggers, b.state_queries, b.trigger_time_us,
          b.adc_clipped};
}

std::vector<std::string> rp_sim_calls() {
  auto hold = enter();
  return sim().calls;
}

void rp_sim_record_calls(bool on) {
  auto hold = enter();
  sim().recording = on;
}

void rp_sim_trace_time(bool on) {
  auto hold = enter();
  sim().trace_time = on;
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
