/*
 * Converts between system-clock moments and fixed-width UTC text with milliseconds.
 */
#include "common/client_clock.h"

#include <cstdio>
#include <ctime>

std::string utc_now() { return utc_text(std::chrono::system_clock::now()); }

std::string utc_text(std::chrono::system_clock::time_point moment) {
  const auto since_1970 = std::chrono::floor<std::chrono::milliseconds>(moment.time_since_epoch()).count();
  // Division truncates toward zero, so moments before 1970 need one second less: -1 ms gives
  // second -1 and 999 ms, not a negative fraction.
  const auto seconds = static_cast<std::time_t>(since_1970 / 1000 - (since_1970 % 1000 < 0 ? 1 : 0));
  const auto ms = static_cast<int>(since_1970 - static_cast<long long>(seconds) * 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char full[80];
  std::snprintf(full, sizeof full, "%s.%03dZ", text, ms);
  return full;
}

std::optional<double> utc_ms_of(const std::string& text) {
  std::tm parts{};
  int ms = 0, used = 0;
  // sscanf returns 7 even if the final Z is missing; %n is stored only once the Z has matched, so
  // `used` proves that the text was read to its end.
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms, &used) != 7 ||
      used != 24)
    return std::nullopt;
  if (parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 60 || ms < 0)
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<double>(timegm(&parts)) * 1000.0 + ms;
}
