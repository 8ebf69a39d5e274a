// One gate for every board call, and the teardown that every way out of the process runs first.

#include "board_safety.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <time.h>

#include "board_library.h"
#include "stepper.h"
#include "talvineRP2.h"

namespace {

// Longer than any board call of the firmware takes: a call that hangs beyond it does not keep the
// board from being made safe.
constexpr auto gate_wait = std::chrono::seconds(1);
// How long an exit waits for a teardown in progress on another thread to end; a crash waits less,
// since the teardown it finds may be its own thread's, cut off by the crash.
constexpr int exit_release_wait_ms = 1000;
constexpr int crash_release_wait_ms = 100;

constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE};

bool releasing(int s) { return s == board_releasing_scan || s == board_releasing_exit; }

// The scan's teardown, called directly: the caller holds the gate, or cannot take it.
void release_board_now() {
  rp_DpinSetState(stepper_pin_enable, 0);
  rp_GenOutDisable(ramp_channel);
  rp_Release();
}

// Async-signal-safe.
int wait_while_releasing(board_gate& gate, int bound_ms) {
  int s = gate.state.load();
  for (int waited = 0; releasing(s) && waited < bound_ms; ++waited) {
    const timespec one_ms{0, 1000000};
    nanosleep(&one_ms, nullptr);
    s = gate.state.load();
  }
  return s;
}

// Makes the board safe unless it is or has been; atomics and the board calls only. A teardown
// that is still in progress after `bound_ms` is taken over.
void make_safe_without_gate(board_gate& gate, int bound_ms) {
  int s = gate.state.load();
  for (;;) {
    if (s == board_sealed) return;
    if (s == board_closed) {
      if (gate.state.compare_exchange_strong(s, board_sealed)) return;
      continue;
    }
    if (s == board_open || releasing(s)) {
      if (s != board_open) {
        s = wait_while_releasing(gate, bound_ms);
        if (!releasing(s)) continue;
      }
      if (!gate.state.compare_exchange_strong(s, board_releasing_exit)) continue;
      release_board_now();
      gate.state.store(board_sealed);
      return;
    }
  }
}

void on_crash(int number) {
  make_safe_without_gate(board_gate_get(), crash_release_wait_ms);
  // The handler was reset to the default action and the signal is not blocked: this ends the
  // process as the crash would have.
  raise(number);
}

}  // namespace

void board_wait_for_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

board_gate& board_gate_get() {
  static board_gate* const gate = new board_gate;
  return *gate;
}

int32_t board_open_library() {
  board_gate& gate = board_gate_get();
  std::unique_lock guard(gate.lock);
  int s = gate.state.load();
  if (s == board_releasing_exit || s == board_sealed) {
    guard.unlock();
    board_wait_for_exit();
  }
  const int32_t result = rp_Init();
  if (result == 0) gate.state.compare_exchange_strong(s, board_open);
  return result;
}

int32_t board_close_library() {
  board_gate& gate = board_gate_get();
  std::unique_lock guard(gate.lock);
  int s = gate.state.load();
  if (s == board_releasing_exit || s == board_sealed) {
    guard.unlock();
    board_wait_for_exit();
  }
  const int32_t result = rp_Release();
  gate.state.compare_exchange_strong(s, board_closed);
  return result;
}

bool board_release_begin() {
  board_gate& gate = board_gate_get();
  std::lock_guard guard(gate.lock);
  int s = gate.state.load();
  while (s != board_releasing_exit && s != board_sealed) {
    if (gate.state.compare_exchange_weak(s, board_releasing_scan)) return true;
  }
  return false;
}

void board_make_safe() {
  board_gate& gate = board_gate_get();
  std::unique_lock guard(gate.lock, std::defer_lock);
  // A board call in progress ends first. The scan's teardown takes the gate for each of its
  // calls, so while one runs the gate is left to it.
  if (!guard.try_lock_for(gate_wait)) {
    make_safe_without_gate(gate, exit_release_wait_ms);
    return;
  }
  if (releasing(gate.state.load())) {
    guard.unlock();
    wait_while_releasing(gate, exit_release_wait_ms);
    if (!guard.try_lock_for(gate_wait)) {
      make_safe_without_gate(gate, 0);
      return;
    }
  }
  make_safe_without_gate(gate, 0);
}

void board_make_safe_on_crash() {
  board_gate_get();  // made now: a signal handler must not be the first to ask for it
  struct sigaction crash {};
  crash.sa_handler = on_crash;
  sigemptyset(&crash.sa_mask);
  // Once: a second crash inside the handler, or the raise at its end, takes the default action.
  crash.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int number : crash_signals) sigaction(number, &crash, nullptr);
}
