#pragma once

// The ADC's acquisition: its settings, the trigger, the capture it holds, and the acquisition
// calls of the library.

#include <cstdint>
#include <vector>

namespace boardsim {

struct board;

constexpr int32_t acq_trigger_disabled = 0;

// What a trigger caught: enough to compute the buffer when it is read.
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

struct acquisition {
  int32_t decimation = 1;  // the factor, whichever library set it
  bool averaging = true;
  int32_t gain[2] = {};
  int32_t trigger_source = acq_trigger_disabled;
  int32_t trigger_delay = 0;
  bool armed = false;
  int32_t triggers = 0;
  int32_t state_queries = 0;
  double trigger_time_us = 0.0;
  uint64_t clipped = 0;
  int32_t early_reads = 0;
  capture last;
};

// The decimation as rp_AcqSetDecimation of the library played names it: the older library's index,
// the current library's factor.
int32_t decimation_code(const board& b);

// The acquisition calls of an open board; those with a channel on an existing one.
// rp_AcqSetDecimation: an index of the older library, a factor of the current one.
int32_t acquisition_decimation(board& b, int32_t decimation);
// rp_AcqSetDecimationFactor and rp_AcqGetDecimationFactor, the current library's only.
int32_t acquisition_decimation_factor(board& b, uint32_t factor);
int32_t acquisition_get_decimation_factor(board& b, uint32_t* factor);
int32_t acquisition_averaging(board& b, int32_t enabled);
int32_t acquisition_gain(board& b, int32_t channel, int32_t state);
int32_t acquisition_start(board& b);
int32_t acquisition_trigger_source(board& b, int32_t source);
int32_t acquisition_trigger_delay(board& b, int32_t decimated_samples);
// rp_AcqGetTriggerState: 0 once the armed capture has triggered, 1 while it waits. Polled without
// pause, it is traced only when it ends the wait, and a run of refused polls once.
int32_t acquisition_poll(board& b, int32_t* state);
int32_t acquisition_read(board& b, int32_t channel, uint32_t* size, float* buffer);

// An edge of the pulse pin, the external trigger: an armed capture waiting for it triggers.
void acquisition_pulse_edge(board& b, bool rising, double t);

}  // namespace boardsim
