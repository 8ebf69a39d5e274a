// The trace of board calls (RP_SIM_TRACE, RP_SIM_TRACE_TIME): lines kept in call order and
// appended to the file every 4 MB, at rp_Release and at exit, so a long scan keeps no record in memory.

#include "sim_trace.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "sim_board.h"

namespace boardsim {
namespace {
constexpr size_t trace_flush_bytes = 4u << 20;
}

void flush_trace(board& b) {
  trace_log& t = b.trace;
  if (t.path.empty() || t.pending_bytes == 0) return;
  FILE* f = std::fopen(t.path.c_str(), t.started ? "a" : "w");
  if (f == nullptr) return;
  t.started = true;
  const size_t first = t.lines.size() - std::min(t.lines.size(), t.pending_lines);
  for (size_t i = first; i < t.lines.size(); ++i) {
    std::fputs(t.lines[i].c_str(), f);
    std::fputc('\n', f);
  }
  std::fclose(f);
  t.pending_bytes = 0;
  t.pending_lines = 0;
  // A file trace does not need the lines kept: a long scan must not grow the record without end.
  t.lines.clear();
}

void append(std::string& line, int32_t v) { line += ' ' + std::to_string(v); }
void append(std::string& line, uint32_t v) { line += ' ' + std::to_string(v); }
void append(std::string& line, float v) {
  char text[32];
  std::snprintf(text, sizeof text, " %.9g", static_cast<double>(v));
  line += text;
}
void append(std::string& line, std::span<const float> values) {
  for (const float v : values) append(line, v);
}

void keep_line(board& b, std::string line) {
  trace_log& t = b.trace;
  t.poll_refusal_last = false;
  if (t.timed) line = std::to_string(static_cast<int64_t>(std::floor(now_us(b)))) + ' ' + line;
  t.pending_bytes += line.size() + 1;
  ++t.pending_lines;
  t.lines.push_back(std::move(line));
  if (t.pending_bytes > trace_flush_bytes) flush_trace(b);
}

bool tracing(const board& b) { return b.trace.recording; }

void remark(board& b, const char* format, ...) {
  if (!tracing(b)) return;
  char text[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  keep_line(b, std::string("# ") + text);
}

}  // namespace boardsim
