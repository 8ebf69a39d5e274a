#pragma once

#include <cstdint>

#include "settings.h"

constexpr int32_t pulse_pin = 23;
// Generator output 1, which plays the TGC ramp.
constexpr int32_t ramp_channel = 0;

// Opens the board and prepares the pulse pin. A board library of current board OS releases (one
// with rp_AcqSetDecimationFactor) is named on the console once, at the first scan.
void init_RP();
void close_RP();
void init_pulse();
// Inverts the level of the pulse pin.
void pulse();
// Decimation 1, 8 or 64, as the board library takes it (the factor where it has
// rp_AcqSetDecimationFactor, else the older releases' index), then averaging and input gain.
void init_acquisition(const Settings& settings);
// Arms one capture whose latest `points` samples begin the settings' delay after the trigger.
// `points` is what the caller reads, not the record's number, which a client may change meanwhile.
void trigg(const Settings& settings, uint32_t points);
// Waits for the trigger and then until the board has written the window that trigg armed (delay +
// points decimated samples after the trigger), then copies the latest `size` samples of input 1
// (volts) into `buffer`. Both waits are bounded: false when no trigger came in time (the buffer
// then holds what the board gave).
bool on_trigger_acquisition(float* buffer, uint32_t size);

// TGC ramp on generator output 1. Prints a "Warning" line when samples had to be held at the
// generator's 1 V (beyond the rounding of the ramp's own formula). An echo window longer than the
// ramp's period is compressed into it, as designed, without a word.
void init_ramp(const Settings& settings);
void ramp();
void end_ramp();
