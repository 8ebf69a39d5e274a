// The board record of the process, never destroyed; its clock (the monotonic clock, or held for
// tests), the environment read on the first call, the faults of single calls, the refusals every
// device returns, and the state the process leaves the board in, recorded at its exit.

#include "sim_board.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sim_library.h"

namespace boardsim {
namespace {

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// "<function>:<number>" into its two parts; none when the text is missing or malformed.
void read_call_fault(const char* variable, std::string* call, int* number) {
  *call = "";
  *number = 0;
  const char* text = std::getenv(variable);
  const char* colon = text != nullptr ? std::strchr(text, ':') : nullptr;
  if (colon == nullptr) return;
  *call = std::string(text, colon);
  *number = std::atoi(colon + 1);
}

// Made before main, so that it ends after everything the process asks to run at its exit (the
// firmware's own teardown included): the trace is written out, and ends with what the pins and
// the generator are left at. A process ended by a signal writes nothing more.
struct exit_record {
  ~exit_record() {
    board& b = sim();
    std::lock_guard<std::mutex> hold(b.lock);
    if (b.called && tracing(b)) {
      const bool generator_on = b.generator[0].enabled || b.generator[1].enabled;
      keep_line(b, std::string("at exit: motor ") + (pin_level(b, pin_enable) == 1 ? "enabled" : "disabled") +
                       ", generator " + (generator_on ? "on" : "off") + ", board " +
                       (b.initialised ? "open" : "released"));
    }
    flush_trace(b);
  }
} at_exit;

}  // namespace

board& sim() {
  // Never destroyed: a detached scan thread may still call in while the process exits.
  static board* const b = new board;
  return *b;
}

std::unique_lock<std::mutex> enter() {
  board& b = sim();
  std::unique_lock<std::mutex> hold(b.lock);
  if (!b.called) {
    b.called = true;
    read_environment(b);
  }
  return hold;
}

void call_faults(const char* name) {
  int stall_ms = 0;
  int crash_signal = 0;
  {
    auto hold = enter();
    board& b = sim();
    if (b.stall_call == name) stall_ms = b.stall_ms;
    if (b.crash_call == name) crash_signal = b.crash_signal;
    // Written out at once: a test that reads the trace while the call is held knows it is held.
    if (stall_ms > 0 && tracing(b)) {
      remark(b, "%s stalls for %d ms", name, stall_ms);
      flush_trace(b);
    }
  }
  if (stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
  if (crash_signal > 0) std::raise(crash_signal);
}

void read_environment(board& b) {
  const char* library = std::getenv("RP_SIM_LIBRARY");
  const std::string kind = library != nullptr ? library : "";
  if (kind == "current") {
    library_play(b, rp_sim_library_current);
  } else {
    if (kind != "" && kind != "older")
      std::fprintf(stderr, "boardsim: RP_SIM_LIBRARY=%s is neither older nor current: it plays the older board library\n",
                   library);
    if (!library_play(b, rp_sim_library_older) && kind == "older")
      std::fputs("boardsim: the current board library's functions are in this process: it plays that library\n",
                 stderr);
  }
  b.init_fail = env_flag("RP_SIM_INIT_FAIL");
  b.no_trigger = env_flag("RP_SIM_NO_TRIGGER");
  read_call_fault("RP_SIM_STALL", &b.stall_call, &b.stall_ms);
  read_call_fault("RP_SIM_CRASH", &b.crash_call, &b.crash_signal);
  b.trace.timed = env_flag("RP_SIM_TRACE_TIME");
  const char* path = std::getenv("RP_SIM_TRACE");
  b.trace.path = path != nullptr ? path : "";
  if (!b.trace.path.empty()) b.trace.recording = true;
}

double now_us(const board& b) {
  if (b.clock_held) return b.held_us;
  return std::chrono::duration<double, std::micro>(clock_type::now() - b.origin).count();
}

int32_t refuse(board& b, int32_t code, const char* format, ...) {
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

bool valid_channel(int32_t channel) { return channel == 0 || channel == 1; }

}  // namespace boardsim
