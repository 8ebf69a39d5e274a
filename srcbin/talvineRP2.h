#pragma once

#include <cstdint>

#include "settings.h"

constexpr int32_t pulse_pin = 23;

void init_RP();
void close_RP();
void init_pulse();
// Inverts the level of the pulse pin.
void pulse();
void init_acquisition(const Settings& settings);
// Arms one capture whose latest `points` samples begin the settings' delay after the trigger.
// `points` is what the caller reads, not the record's number, which a client may change meanwhile.
void trigg(const Settings& settings, uint32_t points);
// Waits for the trigger, then copies the latest `size` samples of input 1 (volts) into `buffer`.
// The wait is bounded: false when no trigger came in time (the buffer then holds what the board gave).
bool on_trigger_acquisition(float* buffer, uint32_t size);

// TGC ramp on generator output 1. Prints a "Warning" line when samples had to be held at the
// generator's 1 V (beyond the rounding of the ramp's own formula). An echo window longer than the
// ramp's period is compressed into it, as designed, without a word.
void init_ramp(const Settings& settings);
void ramp();
void end_ramp();
