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

// Longer than any board call of the firmware takes, and than the scan's teardown: a call that
// hangs beyond it does not keep the board from being made safe.
constexpr int exit_wait_ms = 1000;
// A crash waits less for a teardown under way: it may be its own thread's, cut off by the crash.
constexpr int crash_wait_ms = 100;

// SIGILL too: a board library built for another ARM (or a corrupted one) dies of it like any crash.
constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE};

bool releasing(int s) { return s == board_releasing_scan || s == board_releasing_exit; }

// Async-signal-safe.
void sleep_one_ms() {
  const timespec one_ms{0, 1000000};
  nanosleep(&one_ms, nullptr);
}

// Async-signal-safe.
int wait_while_releasing(const board_gate& gate, int bound_ms) {
  int s = gate.state.load();
  for (int waited = 0; releasing(s) && waited < bound_ms; ++waited) {
    sleep_one_ms();
    s = gate.state.load();
  }
  return s;
}

bool try_lock_within(std::mutex& lock, int bound_ms) {
  for (int waited = 0; waited < bound_ms; ++waited) {
    if (lock.try_lock()) return true;
    sleep_one_ms();
  }
  return lock.try_lock();
}

// The scan's teardown, called directly: the caller holds the gate, or cannot take it.
void release_board_now() {
  rp_DpinSetState(stepper_pin_enable, 0);
  rp_GenOutDisable(ramp_channel);
  rp_Release();
}

// Makes the board safe unless it is or has been, with atomics and the board calls only. A
// teardown still under way after `bound_ms` is taken over.
void make_safe_without_gate(board_gate& gate, int bound_ms) {
  gate.exit_under_way.store(true);
  int s = gate.state.load();
  for (;;) {
    if (s == board_sealed) return;
    if (s == board_closed) {
      if (gate.state.compare_exchange_strong(s, board_sealed)) return;
      continue;
    }
    if (releasing(s)) {
      s = wait_while_releasing(gate, bound_ms);
      if (!releasing(s)) continue;
    }
    if (!gate.state.compare_exchange_strong(s, board_releasing_exit)) continue;
    release_board_now();
    gate.state.store(board_sealed);
    return;
  }
}

void on_crash(int number) {
  make_safe_without_gate(board_gate_get(), crash_wait_ms);
  // The handler was reset to the default action and the signal is not blocked: this ends the
  // process as the crash would have.
  raise(number);
}

bool exit_holds_board(const board_gate& gate) {
  return gate.exit_under_way.load() && gate.state.load() != board_releasing_scan;
}

[[noreturn]] void wait_for_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

board_gate& board_gate_get() {
  static board_gate* const gate = new board_gate;
  return *gate;
}

std::unique_lock<std::mutex> board_enter() {
  board_gate& gate = board_gate_get();
  if (exit_holds_board(gate)) wait_for_exit();
  std::unique_lock guard(gate.lock);
  if (exit_holds_board(gate)) {
    guard.unlock();
    wait_for_exit();
  }
  return guard;
}

int32_t board_open_library() {
  const std::unique_lock<std::mutex> guard = board_enter();
  const int32_t result = rp_Init();
  if (result == 0) board_gate_get().state.store(board_open);
  return result;
}

int32_t board_close_library() {
  const std::unique_lock<std::mutex> guard = board_enter();
  const int32_t result = rp_Release();
  board_gate_get().state.store(board_closed);
  return result;
}

bool board_release_begin() {
  board_gate& gate = board_gate_get();
  std::lock_guard guard(gate.lock);
  if (gate.exit_under_way.load()) return false;
  gate.state.store(board_releasing_scan);
  return true;
}

void board_make_safe() {
  board_gate& gate = board_gate_get();
  gate.exit_under_way.store(true);
  // No call begins any more; the one in progress ends first.
  bool locked = try_lock_within(gate.lock, exit_wait_ms);
  if (locked && gate.state.load() == board_releasing_scan) {
    // The scan's teardown is under way: its calls go on, and this waits for them.
    gate.lock.unlock();
    wait_while_releasing(gate, exit_wait_ms);
    locked = try_lock_within(gate.lock, exit_wait_ms);
  }
  make_safe_without_gate(gate, 0);
  if (locked) gate.lock.unlock();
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
