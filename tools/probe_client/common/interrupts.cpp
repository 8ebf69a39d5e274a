/*
 * Counts SIGINT and SIGTERM in atomics that the handler writes and ordinary code polls; the counts
 * outlast a guard.
 */
#include "common/interrupts.h"

#include <atomic>

#include <signal.h>

namespace {

std::atomic<int> interrupts{0};
std::atomic<int> interrupt_signal{0};
// A signal handler may only touch atomics that take no lock.
static_assert(std::atomic<int>::is_always_lock_free);

void on_interrupt(int signal_number) {
  // Stored before the count rises, so whoever sees the new count finds its signal.
  interrupt_signal.store(signal_number);
  interrupts.fetch_add(1);
}

}  // namespace

int interrupts_seen() { return interrupts.load(); }

int last_interrupt_signal() { return interrupt_signal.load(); }

interrupt_guard::interrupt_guard() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

interrupt_guard::~interrupt_guard() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}
