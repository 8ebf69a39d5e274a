#pragma once

// The board library functions that the firmware calls, declared by us from what the firmware
// passes and relies on. The build links either the board's librp.so or the simulated board.
// Only rp_Init's result is examined.

#include <cstdint>

extern "C" {

int32_t rp_Init(void);
int32_t rp_Release(void);

int32_t rp_DpinSetDirection(int32_t pin, int32_t direction);  // 1 = output
int32_t rp_DpinSetState(int32_t pin, int32_t state);
int32_t rp_DpinGetState(int32_t pin, int32_t* state);

int32_t rp_GenWaveform(int32_t channel, int32_t type);
int32_t rp_GenArbWaveform(int32_t channel, float* waveform, uint32_t length);  // copies the samples
int32_t rp_GenMode(int32_t channel, int32_t mode);
int32_t rp_GenBurstCount(int32_t channel, int32_t count);
int32_t rp_GenAmp(int32_t channel, float amplitude);
int32_t rp_GenFreq(int32_t channel, float frequency);
int32_t rp_GenTriggerSource(int32_t channel, int32_t source);
int32_t rp_GenOutEnable(int32_t channel);
int32_t rp_GenOutDisable(int32_t channel);

// The board library of older board OS releases takes an index (0 = 1, 1 = 8, 2 = 64); that of
// current releases takes the factor itself, and has rp_AcqSetDecimationFactor besides.
int32_t rp_AcqSetDecimation(int32_t decimation);
int32_t rp_AcqSetAveraging(int32_t enabled);
int32_t rp_AcqSetGain(int32_t channel, int32_t state);
int32_t rp_AcqStart(void);
int32_t rp_AcqSetTriggerSrc(int32_t source);
int32_t rp_AcqSetTriggerDelay(int32_t decimated_samples);
int32_t rp_AcqGetTriggerState(int32_t* state);  // 0 once triggered
int32_t rp_AcqGetLatestDataV(int32_t channel, uint32_t* size, float* buffer);

}

// Only the library of current releases has it: looked up at run time, never linked, so that one
// firmware starts on either library.
using rp_AcqSetDecimationFactor_call = int32_t (*)(uint32_t factor);
constexpr char rp_AcqSetDecimationFactor_name[] = "rp_AcqSetDecimationFactor";
