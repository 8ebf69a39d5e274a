// The board record of the process, never destroyed; its clock (the monotonic clock, or held for
// tests), the environment read on the first call, and the refusals every device returns.

#include "sim_board.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace boardsim {
namespace {

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void flush_at_exit() {
  board& b = sim();
  std::lock_guard<std::mutex> hold(b.lock);
  flush_trace(b);
}

}  // namespace

board& sim() {
  // Never destroyed: a detached scan thread may still call in while the process exits.
  static board* const b = new board;
  return *b;
}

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

void read_environment(board& b) {
  b.init_fail = env_flag("RP_SIM_INIT_FAIL");
  b.no_trigger = env_flag("RP_SIM_NO_TRIGGER");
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
