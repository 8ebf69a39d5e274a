#pragma once

// The tool's own messages go to standard error, each on one line after the tool's name.

#include <cstdio>
#include <string>

inline void fail(const std::string& message) { std::fprintf(stderr, "probe_client: %s\n", message.c_str()); }

// "1 sweep", "2 sweeps", "0 lines": a count with its noun in the right number.
inline std::string counted(unsigned long long n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}
