#pragma once

// The tool's two clocks: the steady one for waits and rates, UTC text for what it writes down.

#include <chrono>
#include <optional>
#include <string>

using steady = std::chrono::steady_clock;

inline int elapsed_ms(steady::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count());
}

// Now in UTC, to the millisecond: 2024-05-01T12:00:00.000Z.
std::string utc_now();
// That moment in the same form, its milliseconds cut (not rounded).
std::string utc_text(std::chrono::system_clock::time_point moment);
// Milliseconds since 1970 of a text of that form; nullopt for anything else.
std::optional<double> utc_ms_of(const std::string& text);
