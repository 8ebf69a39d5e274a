#pragma once

// The trace of board calls: one line per call with its arguments, the board's remarks after the
// call they concern, kept for rp_sim_calls and written to the RP_SIM_TRACE file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace boardsim {

struct board;

struct trace_log {
  bool recording = false;
  bool timed = false;          // each line begins with the board's time in microseconds
  std::string path;            // RP_SIM_TRACE; empty: the lines are only kept
  bool started = false;        // the trace file has been created by this process
  std::vector<std::string> lines;
  size_t pending_bytes = 0;
  size_t pending_lines = 0;
  bool poll_refusal_last = false;  // the last trace lines are a refused trigger-state poll
};

void append(std::string& line, int32_t v);
void append(std::string& line, uint32_t v);
void append(std::string& line, float v);
void append(std::string& line, std::span<const float> values);
// Takes a finished line into the trace; a long trace is written out before it grows too large.
void keep_line(board& b, std::string line);
// Appends what is recorded but not yet written; the first flush of the process starts the file.
void flush_trace(board& b);
bool tracing(const board& b);

// The trace line of a call: its name and arguments.
template <typename... Args>
void record(board& b, const char* name, Args... args) {
  if (!tracing(b)) return;
  std::string line = name;
  (append(line, args), ...);
  keep_line(b, std::move(line));
}

// A line of the board's own in the trace, after the call it concerns.
[[gnu::format(printf, 2, 3)]] void remark(board& b, const char* format, ...);

}  // namespace boardsim
