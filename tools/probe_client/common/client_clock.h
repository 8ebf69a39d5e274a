#pragma once

// The tool's two clocks: the steady one for waits and rates, UTC text for what it writes down.

#include <chrono>
#include <string>

using steady = std::chrono::steady_clock;

inline int elapsed_ms(steady::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count());
}

// Now in UTC, to the millisecond: 2024-05-01T12:00:00.000Z.
std::string utc_now();
