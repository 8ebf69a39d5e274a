#pragma once

// The arbitrary generator's two outputs: their settings, what output 1 plays (the TGC ramp), and
// the generator calls of the library.

#include <cstdint>
#include <vector>

namespace boardsim {

struct board;

// Generator trigger sources and modes.
constexpr int32_t gen_trigger_internal = 1;    // the burst starts when the output is enabled
constexpr int32_t gen_trigger_pulse_fall = 2;  // the capture's trigger
constexpr int32_t gen_trigger_pulse_rise = 3;
constexpr int32_t gen_trigger_gated = 4;       // not modelled
constexpr int32_t gen_mode_continuous = 0;
constexpr int32_t gen_mode_burst = 1;
constexpr int32_t gen_mode_stream = 2;         // not modelled
constexpr int32_t gen_burst_without_end = -1;

// Generator waveforms. PWM (6) and sweep (9) exist on the board but are not modelled.
constexpr int32_t wave_sine = 0;
constexpr int32_t wave_arbitrary = 7;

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

// What an output plays, amplitude applied and clipped at +-1 V: the arbitrary samples, or one
// period of a standard waveform in a buffer of the board's size. `clipped` counts the samples cut.
std::vector<float> played_table(const generator_channel& g, uint32_t* clipped);

// The generator calls of an open board, on an existing channel.
int32_t generator_waveform(board& b, int32_t channel, int32_t type);
int32_t generator_arbitrary(board& b, int32_t channel, const float* waveform, uint32_t length);
int32_t generator_mode(board& b, int32_t channel, int32_t mode);
int32_t generator_burst_count(board& b, int32_t channel, int32_t count);
int32_t generator_amplitude(board& b, int32_t channel, float amplitude);
int32_t generator_frequency(board& b, int32_t channel, float frequency);
int32_t generator_trigger_source(board& b, int32_t channel, int32_t source);
int32_t generator_enable(board& b, int32_t channel);
int32_t generator_disable(board& b, int32_t channel);

// An edge of the pulse pin, the external trigger: outputs waiting for it start a burst.
void generator_pulse_edge(board& b, bool rising, double t);

}  // namespace boardsim
