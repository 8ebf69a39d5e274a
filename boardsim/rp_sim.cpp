// The simulated board's library: every board library function the firmware calls, each taking the
// board's lock, writing its trace line, refusing a closed board or a missing channel, and handing
// the rest to its device (sim_pins, sim_motor, sim_generator, sim_acquisition, sim_phantom).

#include <span>

#include "board_library.h"
#include "rp_sim_control.h"
#include "sim_board.h"
#include "sim_library.h"

using namespace boardsim;

namespace {

// A call of an open board: the lock, the call's trace line, then `act` unless the board is closed.
template <typename Act, typename... Args>
int32_t open_call(const char* name, Act act, Args... args) {
  // Runs before the lock is taken, so whatever it does for this name happens while this call does
  // not yet hold the board.
  call_faults(name);
  // The guard lives until the function returns, so the trace line, the open check and the device's
  // work form one step that other calls taking the lock cannot split.
  auto hold = enter();
  board& b = sim();
  // Recorded ahead of the open check, so a refused call still leaves its line in the trace.
  record(b, name, args...);
  if (!b.initialised) return refuse_closed(b);
  return act(b);
}

// The same for a call on one of the two channels, which must exist.
template <typename Act, typename... Args>
int32_t channel_call(const char* name, int32_t channel, Act act, Args... args) {
  // The channel check is wrapped into the act, so it comes after the open check: a bad channel on
  // a closed board is refused as closed. The channel is also passed ahead of the other arguments,
  // so rp_GenAmp(1, 0.5) is traced as 1, then 0.5.
  return open_call(
      name, [&](board& b) { return valid_channel(channel) ? act(b) : refuse_channel(b, channel); }, channel,
      args...);
}

}  // namespace

// The current library's own two, reached through librp_sim_current.so (sim_library.h).
int32_t boardsim::acq_set_decimation_factor(uint32_t factor) {
  return open_call(
      "rp_AcqSetDecimationFactor", [=](board& b) { return acquisition_decimation_factor(b, factor); }, factor);
}

// Written out instead of going through open_call, which records before it acts: here the value to
// trace exists only once the device has filled it in.
int32_t boardsim::acq_get_decimation_factor(uint32_t* factor) {
  call_faults("rp_AcqGetDecimationFactor");
  auto hold = enter();
  board& b = sim();
  // The trace shows the factor written, none when the call is refused.
  if (!b.initialised || factor == nullptr) {
    record(b, "rp_AcqGetDecimationFactor");
    // A closed board takes precedence over a null pointer; on an open board the null goes to the
    // device, whose result is returned.
    return !b.initialised ? refuse_closed(b) : acquisition_get_decimation_factor(b, factor);
  }
  // Must precede the trace line, which reads *factor.
  acquisition_get_decimation_factor(b, factor);
  record(b, "rp_AcqGetDecimationFactor", *factor);
  return rp_sim_ok;
}

extern "C" {

// Cannot use open_call, which would refuse the closed board this call is there to open.
int32_t rp_Init(void) {
  call_faults("rp_Init");
  auto hold = enter();
  board& b = sim();
  record(b, "rp_Init");
  // Counted before the failure check, so failed attempts are included.
  ++b.init_calls;
  // Returns without touching the open flag: a closed board stays closed.
  if (b.init_fail) return refuse(b, rp_sim_error_open_memory, "the board cannot be opened (RP_SIM_INIT_FAIL)");
  b.initialised = true;
  return rp_sim_ok;
}

// Keeps its own sequence because a refused release must still reach the flush at the end, where
// open_call would return early.
int32_t rp_Release(void) {
  call_faults("rp_Release");
  auto hold = enter();
  board& b = sim();
  record(b, "rp_Release");
  ++b.release_calls;
  int32_t result = rp_sim_ok;
  if (!b.initialised)
    result = refuse(b, rp_sim_error_release, "the board is not open");
  b.initialised = false;
  // Reached on both paths, so a release of a board that was not open flushes the trace as well.
  flush_trace(b);
  return result;
}

int32_t rp_DpinSetDirection(int32_t pin, int32_t direction) {
  return open_call(
      "rp_DpinSetDirection", [=](board& b) { return pins_set_direction(b, pin, direction); }, pin, direction);
}

int32_t rp_DpinSetState(int32_t pin, int32_t state) {
  return open_call("rp_DpinSetState", [=](board& b) { return pins_set_state(b, pin, state); }, pin, state);
}

// Takes the lock but writes no trace line and makes no open check here; the pin and pointer go on
// as given, even a null one.
int32_t rp_DpinGetState(int32_t pin, int32_t* state) {
  call_faults("rp_DpinGetState");
  auto hold = enter();
  return pins_get_state(sim(), pin, state);
}

int32_t rp_GenWaveform(int32_t channel, int32_t type) {
  return channel_call(
      "rp_GenWaveform", channel, [=](board& b) { return generator_waveform(b, channel, type); }, type);
}

int32_t rp_GenArbWaveform(int32_t channel, float* waveform, uint32_t length) {
  // The trace line holds every sample.
  const std::span<const float> samples(waveform, waveform != nullptr ? length : 0);
  // A null waveform with length 100 is traced as 100 and an empty span, so tracing never reads
  // through the null, while the device still receives the original pointer and length.
  return channel_call(
      "rp_GenArbWaveform", channel, [=](board& b) { return generator_arbitrary(b, channel, waveform, length); },
      length, samples);
}

int32_t rp_GenMode(int32_t channel, int32_t mode) {
  return channel_call("rp_GenMode", channel, [=](board& b) { return generator_mode(b, channel, mode); }, mode);
}

int32_t rp_GenBurstCount(int32_t channel, int32_t count) {
  return channel_call(
      "rp_GenBurstCount", channel, [=](board& b) { return generator_burst_count(b, channel, count); }, count);
}

int32_t rp_GenAmp(int32_t channel, float amplitude) {
  return channel_call(
      "rp_GenAmp", channel, [=](board& b) { return generator_amplitude(b, channel, amplitude); }, amplitude);
}

int32_t rp_GenFreq(int32_t channel, float frequency) {
  return channel_call(
      "rp_GenFreq", channel, [=](board& b) { return generator_frequency(b, channel, frequency); }, frequency);
}

int32_t rp_GenTriggerSource(int32_t channel, int32_t source) {
  return channel_call(
      "rp_GenTriggerSource", channel, [=](board& b) { return generator_trigger_source(b, channel, source); },
      source);
}

int32_t rp_GenOutEnable(int32_t channel) {
  return channel_call("rp_GenOutEnable", channel, [=](board& b) { return generator_enable(b, channel); });
}

int32_t rp_GenOutDisable(int32_t channel) {
  return channel_call("rp_GenOutDisable", channel, [=](board& b) { return generator_disable(b, channel); });
}

int32_t rp_AcqSetDecimation(int32_t decimation) {
  return open_call(
      "rp_AcqSetDecimation", [=](board& b) { return acquisition_decimation(b, decimation); }, decimation);
}

int32_t rp_AcqSetAveraging(int32_t enabled) {
  return open_call("rp_AcqSetAveraging", [=](board& b) { return acquisition_averaging(b, enabled); }, enabled);
}

int32_t rp_AcqSetGain(int32_t channel, int32_t state) {
  return channel_call(
      "rp_AcqSetGain", channel, [=](board& b) { return acquisition_gain(b, channel, state); }, state);
}

int32_t rp_AcqStart(void) {
  return open_call("rp_AcqStart", [](board& b) { return acquisition_start(b); });
}

int32_t rp_AcqSetTriggerSrc(int32_t source) {
  return open_call(
      "rp_AcqSetTriggerSrc", [=](board& b) { return acquisition_trigger_source(b, source); }, source);
}

int32_t rp_AcqSetTriggerDelay(int32_t decimated_samples) {
  return open_call(
      "rp_AcqSetTriggerDelay", [=](board& b) { return acquisition_trigger_delay(b, decimated_samples); },
      decimated_samples);
}

// Like rp_DpinGetState, this skips open_call and leaves the result entirely to the device
// function.
int32_t rp_AcqGetTriggerState(int32_t* state) {
  call_faults("rp_AcqGetTriggerState");
  auto hold = enter();
  return acquisition_poll(sim(), state);
}

// The size is read before the device runs, so the trace shows what the caller asked for, not what
// the read may leave there; a null size is traced as 0 but handed on as null.
int32_t rp_AcqGetLatestDataV(int32_t channel, uint32_t* size, float* buffer) {
  return channel_call(
      "rp_AcqGetLatestDataV", channel, [=](board& b) { return acquisition_read(b, channel, size, buffer); },
      size != nullptr ? *size : 0u);
}

}  // extern "C"
