#pragma once

// Control side of the simulated board, for tests and tools only: the firmware never includes it.
// Everything here is safe to call while another thread drives the board.

#include <cstdint>
#include <string>
#include <vector>

// Result codes of the board library calls, numbered as the board library numbers its own.
constexpr int32_t rp_sim_ok = 0;
constexpr int32_t rp_sim_error_open_memory = 2;  // rp_Init could not open the board (fault injection)
constexpr int32_t rp_sim_error_not_open = 4;     // the board's registers are not mapped: no rp_Init yet, or released
constexpr int32_t rp_sim_error_release = 5;      // rp_Release of a board that is not open
constexpr int32_t rp_sim_error_out_of_range = 6; // a channel, code, level or value the board lacks
constexpr int32_t rp_sim_error_input_pin = 9;    // driving a pin that is an input
constexpr int32_t rp_sim_error_pin_number = 10;  // no such pin
constexpr int32_t rp_sim_error_no_argument = 11; // a null pointer for a value to read or write
constexpr int32_t rp_sim_error_unsupported = 16; // a feature of the board that the simulator does not model

constexpr int32_t rp_sim_pins = 24;               // digital pins 0..23
constexpr uint32_t rp_sim_generator_samples = 16384;
constexpr uint32_t rp_sim_adc_samples = 16384;    // the capture buffer of one input
constexpr double rp_sim_adc_rate = 125e6;         // undecimated samples per second
constexpr float rp_sim_full_scale = 1.0f;         // ADC input and generator output span +-1 V
constexpr float rp_sim_high_gain_db = 12.0f;      // gain setting 1 (HI) over setting 0 (LO)
// Motor position is kept in 1/16384 turn, the finest microstep, so a mode change keeps the angle.
constexpr int32_t rp_sim_units_per_turn = 16384;

// The step/direction driver and its motor. The step input must stay high, and low, at least
// `rp_sim_step_pulse_us`; the rotor follows steps up to `rp_sim_pull_out_turns` turns per second
// (in every mode: 1536 full steps per second, 24576 sixteenth steps). The firmware's fastest speed,
// 450 us half-periods, is 1.085 turns per second in mode 0.
constexpr double rp_sim_step_pulse_us = 1.0;
constexpr double rp_sim_pull_out_turns = 1.5;
// The driver reads the direction at the rising step edge, but only a level that has stood this
// long: a rising edge sooner after a change of the direction pin steps in the old direction.
constexpr double rp_sim_direction_setup_us = 0.65;
// Shortest step period the motor follows with `step_per_turn` steps per turn, in microseconds.
constexpr double rp_sim_pull_out_period_us(int32_t step_per_turn) {
  return 1e6 / (rp_sim_pull_out_turns * step_per_turn);
}

// Back to the power-on state: board closed, pins inputs and low, motor at `rp_sim_start_units`,
// generator and acquisition at rest, noise sequence restarted, clock at 0 and running, call
// record cleared and switched on. Reads the RP_SIM_* environment variables again (faults set
// here afterwards override them).
void rp_sim_reset();
constexpr int32_t rp_sim_start_units = 1600;  // 100 steps of 1024 per turn: homing has work to do

// The board library the simulator plays (also RP_SIM_LIBRARY=older or current; older by default).
enum rp_sim_library_kind : int32_t {
  // Older board OS releases: rp_AcqSetDecimation takes an index, 0 to 5 for 1, 8, 64, 1024, 8192, 65536.
  rp_sim_library_older,
  // Current releases: rp_AcqSetDecimation takes the factor itself (1, 2, 4 ... 65536; 0 is none),
  // and rp_AcqSetDecimationFactor and rp_AcqGetDecimationFactor exist, found by name (dlsym).
  rp_sim_library_current,
};
// False when the simulator cannot play `kind` and plays the other one: a process that played the
// current library keeps it until it ends (see docs/simulator.md).
bool rp_sim_set_library(rp_sim_library_kind kind);
rp_sim_library_kind rp_sim_library();

// Fault injection (also RP_SIM_INIT_FAIL=1 and RP_SIM_NO_TRIGGER=1; RP_SIM_STALL and RP_SIM_CRASH
// are read from the environment only).
void rp_sim_set_init_fail(bool fail);
void rp_sim_set_no_trigger(bool never);

// The board's clock: microseconds since power-on. It follows the monotonic clock; held, it stands
// still and moves only by rp_sim_advance_clock, so a test sets every interval itself.
double rp_sim_time_us();
void rp_sim_hold_clock(bool held);
void rp_sim_advance_clock(double microseconds);

struct rp_sim_board {
  bool initialised;      // between a successful rp_Init and rp_Release
  int32_t init_calls;
  int32_t release_calls;
  int32_t refused;       // board calls that returned an error since reset
  int32_t last_error;    // the code of the last of them (rp_sim_ok when none)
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
  bool end_stop_closed;    // the shaft stands at the end stop (home)
  int32_t missed;          // step pulses the shaft did not follow (too short, or past pull-out)
  int32_t blocked;         // steps towards the end stop while it was closed
  int32_t old_direction;   // step edges that came within the direction set-up time of a change
};
rp_sim_motor rp_sim_motor_state();
void rp_sim_set_motor_angle(float degrees);  // nearest 1/16384 turn, not below the end stop
// Steps the driver took since reset (blocked ones included, missed ones not), as runs of one
// direction: {1, 1024}, {0, 1} after homing.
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
  int32_t bursts;              // bursts started since reset
  uint32_t clipped;            // samples of the waveform as played (amplitude applied) beyond +-1 V
};
rp_sim_generator rp_sim_generator_state(int32_t channel);

struct rp_sim_acquisition {
  int32_t decimation_code;  // as rp_AcqSetDecimation names it: the older library's index, the current's factor
  int32_t decimation;       // the factor the ADC decimates by
  bool averaging;
  int32_t gain[2];
  int32_t trigger_source;
  int32_t trigger_delay;
  bool armed;               // rp_AcqStart seen, no trigger yet
  int32_t triggers;         // captures triggered since reset
  int32_t state_queries;    // rp_AcqGetTriggerState calls since reset
  double trigger_time_us;   // board time of the last trigger
  uint64_t clipped;         // 125 MHz samples of the captures read since reset that were beyond +-1 V
  int32_t early_reads;      // captures read before the board had written their whole window
};
rp_sim_acquisition rp_sim_acquisition_state();

// Every board call since reset, formatted as in the RP_SIM_TRACE file (recording is on after
// rp_sim_reset, off at process start unless RP_SIM_TRACE is set); "# " lines are the board's
// remarks (refusals, missed steps, clipping).
std::vector<std::string> rp_sim_calls();
void rp_sim_record_calls(bool on);
// Each trace line then begins with the board's time in whole microseconds and a blank (also
// RP_SIM_TRACE_TIME=1).
void rp_sim_trace_time(bool on);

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
// `time` seconds after the pulse, with the TGC control at `tgc_volts` and the input at gain LO.
float rp_sim_echo_volts(float angle, double time, float tgc_volts);

// One captured line. The TGC control follows the generator's output, one table of `tgc_length`
// samples per period at `tgc_frequency`: `tgc_offset` seconds into its first period at the
// trigger, `tgc_before` volts before it starts, and after `tgc_periods` periods (0: it never
// stops) holding the table's last sample. No table: 0 V.
struct rp_sim_line_request {
  float angle;
  int32_t first_sample;   // of the decimated stream, relative to the trigger (may be negative)
  int32_t decimation;
  bool averaging;         // mean of the decimation's samples, else the first of them
  bool high_gain;         // input at gain setting 1: rp_sim_high_gain_db more
  const float* tgc;
  uint32_t tgc_length;
  float tgc_frequency;
  double tgc_offset;
  int32_t tgc_periods;
  float tgc_before;
  uint64_t noise_seed;
};
// Fills `volts` and returns how many 125 MHz samples were clipped at +-1 V.
uint64_t rp_sim_make_line(const rp_sim_line_request& request, float* volts, uint32_t count);
