#pragma once

// The board as the whole process sees it. On the board the pins and the generator keep their last
// state after the process has gone: a motor left enabled stays energised and heats, a generator
// left on fires the ramp on every trigger. So whatever ends the process first makes the board safe
// (motor disabled, generator output off, board released) if it is open, exactly once, and after
// that no call of the firmware reaches the board.

#include <atomic>
#include <cstdint>
#include <mutex>

enum board_state : int {
  board_closed,           // not open, or released
  board_open,             // rp_Init succeeded
  board_releasing_scan,   // the scan's teardown runs
  board_releasing_exit,   // an exit makes the board safe
  board_sealed,           // an exit made it safe
};

struct board_gate {
  std::mutex lock;  // held for the length of every board call
  std::atomic<int> state{board_closed};
  // Set by the first exit: from then on no board call begins but those of a scan teardown under way.
  std::atomic<bool> exit_under_way{false};
};

// Never destroyed: a scan thread may still call in while another thread ends the process.
board_gate& board_gate_get();

// Takes the gate for one board call. A thread that asks once an exit is under way does not come
// back: the process is ending, and the thread waits for that instead of going on without a board.
std::unique_lock<std::mutex> board_enter();

// Every board call of the firmware goes through here, one at a time, so that an exit finds the
// board between two calls and no call after it.
template <typename... P, typename... A>
int32_t board_call(int32_t (*call)(P...), A... args) {
  const std::unique_lock<std::mutex> guard = board_enter();
  return call(args...);
}

// rp_Init, and the board counts as open when it succeeded.
int32_t board_open_library();
// rp_Release, and the board counts as closed.
int32_t board_close_library();
// Before the scan's teardown (motor, ramp, board): false when an exit makes the board safe
// instead, so the teardown is not run twice.
bool board_release_begin();

// For every way out of the process (registered with atexit, and called by the second stop
// signal): makes the board safe if it is open and nothing has yet. The board call in progress,
// or a scan teardown under way, ends first (both bounded).
void board_make_safe();
// SIGSEGV, SIGBUS, SIGILL, SIGABRT and SIGFPE make the board safe with async-signal-safe calls only (and
// the board calls), then end the process by the same signal as before.
void board_make_safe_on_crash();
