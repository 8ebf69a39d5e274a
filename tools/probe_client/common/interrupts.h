#pragma once

// Ctrl-C and SIGTERM while a subcommand runs: counted, so that a receive loop can stop the scan
// in order (the first one) or give up waiting for the firmware (the second).

int interrupts_seen();
// The signal number of the latest one (SIGINT or SIGTERM), 0 before any: says what stopped a scan.
int last_interrupt_signal();

// Installs the counting handler for as long as it lives; the default handlers come back after.
class interrupt_guard {
 public:
  interrupt_guard();
  ~interrupt_guard();
  interrupt_guard(const interrupt_guard&) = delete;
  interrupt_guard& operator=(const interrupt_guard&) = delete;
};
