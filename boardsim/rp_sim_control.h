#pragma once

// Control side of the simulated board, for tests and tools only: the firmware never includes it.
// Everything here is safe to call while another thread drives the board.

#include <cstdint>
#include <string>
#include <vector>

// Result codes of the simulated board library (0 = done).
constexpr int32_t rp_sim_ok = 0;
constexpr int32_t rp_sim_error_init = 1;          // rp_Init refused (fault injection)
constexpr int32_t rp_sim_error_out_of_range = 2;  // a pin, channel, code or value the board lacks
constexpr int32_t rp_sim_error_too_long = 3;      // more generator samples than the board holds

constexpr int32_t rp_sim_pins = 24;               // digital pins 0..23
constexpr uint32_t rp_sim_generator_samples = 16384;
constexpr uint32_t rp_sim_adc_samples = 16384;    // the capture buffer of one input
constexpr double rp_sim_adc_rate = 125e6;         // undecimated samples per second
constexpr float rp_sim_full_scale = 1.0f;         // the ADC clips at +-1 V
// Motor position is kept in 1/16384 turn, the finest microstep, so a mode change keeps the angle.
constexpr int32_t rp_sim_units_per_turn = 16384;

// Back to the power-on state: pins inputs and low, motor at `rp_sim_start_units`, generator and
// acquisition at rest, noise sequence restarted, call record cleared and switched on. Reads the
// RP_SIM_* environment variables again (faults set here afterwards override them).
void rp_sim_reset();
constexpr int32_t rp_sim_start_units = 1600;  // 100 steps of 1024 per turn: homing has work to do

// Fault injection (also RP_SIM_INIT_FAIL=1 and RP_SIM_NO_TRIGGER=1).
void rp_sim_set_init_fail(bool fail);
void rp_sim_set_no_trigger(bool never);

struct rp_sim_board {
  bool initialised;      // between a successful rp_Init and rp_Release
  int32_t init_calls;
  int32_t release_calls;
};
rp_sim_board rp_sim_board_state();

struct rp_sim_pin {
  int32_t direction;  // 1 = output
  int32_t level;      // what rp_DpinGetState reads: the driven level of an output, 0 for an input
};
rp_sim_pin rp_sim_pin_state(int32_t pin);

// Motor as the driver sees it through pins 16 to 21.
struct rp_sim_motor {
  int32_t units;           // position in 1/16384 turn, never below the end stop at 0
  int32_t step_per_turn;   // from mode pins 20, 19, 18
  int32_t steps;           // position in whole steps of the current mode
  float angle;             // degrees from the end stop
};
rp_sim_motor rp_sim_motor_state();
void rp_sim_set_motor_angle(float degrees);  // nearest 1/16384 turn
// Steps taken since reset, as runs of one direction: {1, 1024}, {0, 1} after homing.
struct rp_sim_step_run {
  int32_t direction;
  int32_t count;
  bool operator==(const rp_sim_step_run&) const = default;
};
std::vector<rp_sim_step_run> rp_sim_step_runs();

struct rp_sim_generator {
  int32_t waveform;
  int32_t mode;
  int32_t burst_count;
  float amplitude;
  float frequency;
  int32_t trigger_source;
  bool enabled;
  std::vector<float> samples;  // what rp_GenArbWaveform copied
};
rp_sim_generator rp_sim_generator_state(int32_t channel);

struct rp_sim_acquisition {
  int32_t decimation_code;  // as last set: 0 = 1, 1 = 8, 2 = 64
  int32_t decimation;       // the factor that code selects
  bool averaging;
  int32_t gain[2];
  int32_t trigger_source;
  int32_t trigger_delay;
  bool armed;               // rp_AcqStart seen, no trigger yet
  int32_t triggers;         // captures triggered since reset
  int32_t state_queries;    // rp_AcqGetTriggerState calls since reset
};
rp_sim_acquisition rp_sim_acquisition_state();

// Every board call since reset, formatted as in the RP_SIM_TRACE file (recording is on after
// rp_sim_reset, off at process start unless RP_SIM_TRACE is set).
std::vector<std::string> rp_sim_calls();
void rp_sim_record_calls(bool on);

// The phantom, and the echo model the simulated ADC uses. Pure functions: the image maker
// builds lines with them exactly as a capture would.
struct rp_sim_reflector {
  float angle;      // degrees from the end stop
  float depth;      // metres
  float amplitude;  // volts at the transducer before attenuation and gain
};
// The point reflectors (the speckle band's scatterers are not listed).
std::vector<rp_sim_reflector> rp_sim_phantom();
constexpr float rp_sim_speckle_near = 0.042f;  // metres
constexpr float rp_sim_speckle_far = 0.048f;
constexpr float rp_sim_speckle_angle_max = 45.0f;

// Amplifier gain (dB, low mode) for a TGC control voltage, as the settings report computes it.
float rp_sim_gain_db(float tgc_volts);
// Echo in volts at the ADC, without noise and before clipping, for a beam at `angle` degrees,
// `time` seconds after the pulse, with the TGC control at `tgc_volts`.
float rp_sim_echo_volts(float angle, double time, float tgc_volts);

// One captured line. The TGC control follows `tgc` (one generator period starting at the
// trigger, holding the last sample after it; empty = 0 V).
struct rp_sim_line_request {
  float angle;
  int32_t first_sample;   // of the decimated stream, relative to the trigger (may be negative)
  int32_t decimation;
  bool averaging;         // mean of the decimation's samples, else the first of them
  const float* tgc;
  uint32_t tgc_length;
  float tgc_frequency;
  uint64_t noise_seed;
};
void rp_sim_make_line(const rp_sim_line_request& request, float* volts, uint32_t count);
