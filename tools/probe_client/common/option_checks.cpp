/*
 * Builds the CLI11 validators for option values. Each returns an empty string to accept or a
 * message to refuse, and first turns away a value starting with "--", which is the next option
 * taken for a missing value.
 */
#include "common/option_checks.h"

#include <charconv>
#include <cmath>
#include <string>

#include <CLI/CLI.hpp>

CLI::Validator whole_number(int64_t min, int64_t max) {
  std::string range;
  if (min != INT64_MIN) range = std::to_string(min) + (max == INT64_MAX ? " or more" : " to " + std::to_string(max));
  return CLI::Validator(
      [min, max, range](std::string& value) -> std::string {
        // Only two dashes count as an option, so a negative number such as -5 goes on to be
        // parsed.
        if (value.rfind("--", 0) == 0) return "needs a value before " + value;
        const char* first = value.data();
        const char* last = first + value.size();
        // from_chars takes a minus sign but no plus.
        if (first != last && *first == '+') ++first;
        int64_t n = 0;
        const auto [end, problem] = std::from_chars(first, last, n);
        // Digits that overflow int64_t get their own message, since they are a whole number all
        // the same.
        if (problem == std::errc::result_out_of_range) return value + " refused: far beyond any value it takes";
        if (problem != std::errc() || end != last) return value + " refused: it takes a whole number";
        if (n < min || n > max) return value + " refused: it takes " + range;
        // CLI11 reads "010" as octal; the number meant is the decimal one.
        value = std::to_string(n);
        return "";
      },
      range, "whole number");
}

CLI::Validator decimal_number() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (value.rfind("--", 0) == 0) return "needs a value before " + value;
        const char* first = value.data();
        const char* last = first + value.size();
        if (first != last && *first == '+') ++first;
        double x = 0;
        const auto [end, problem] = std::from_chars(first, last, x);
        // from_chars also reads "inf" and "nan", which isfinite turns away.
        if (problem != std::errc() || end != last || !std::isfinite(x)) return value + " refused: it takes a number";
        return "";
      },
      "", "number");
}

CLI::Validator not_an_option() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        return value.rfind("--", 0) == 0 ? "needs a value before " + value : "";
      },
      "", "not an option");
}
