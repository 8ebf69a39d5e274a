#pragma once

// The subcommands of probe_client. Each returns the process's exit status: 0 done, 1 the firmware
// could not be reached or a file not written, 2 refused options (nothing was sent).

#include <optional>
#include <string>
#include <vector>

#include "client_options.h"
#include "igtl_options.h"

int run_settings(const std::string& host, const setting_options& options, bool stop, bool end_firmware);

struct scan_options {
  std::optional<int64_t> sweeps;
  std::optional<double> seconds;
  std::string out;
  float range_db = 50.0f;
  int height = 600;
  int first_line_timeout_s = 30;
  std::vector<std::string> drops;  // "PORT:INDEX", frames to drop on arrival (tests)
  igtl_options igtl;
};

int run_scan(const std::string& host, const setting_options& options, const scan_options& scan);

// Ctrl-C and SIGTERM while a subcommand runs: counted, so that a receive loop can stop in order.
int interrupts_seen();
// Installs the counting handler for as long as it lives; the default handlers come back after.
class interrupt_guard {
 public:
  interrupt_guard();
  ~interrupt_guard();
  interrupt_guard(const interrupt_guard&) = delete;
  interrupt_guard& operator=(const interrupt_guard&) = delete;
};
