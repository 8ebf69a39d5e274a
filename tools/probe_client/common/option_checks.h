#pragma once

// The checks of option values that every stage's options share (settings, scan, view, the sinks'
// own groups). A refusal is a usage error: its message follows the option's name,
// "--points abc refused: ...", and the command line reports it.

#include <cstdint>

namespace CLI {
class Validator;
}

// A whole number in decimal, within [min, max]. Give it with transform(): it rewrites the value in
// plain decimal, so that a leading 0 does not make it octal.
CLI::Validator whole_number(int64_t min = INT64_MIN, int64_t max = INT64_MAX);
// A number in decimal, such as 2.5.
CLI::Validator decimal_number();
// A value that is not the next option: "--out --sweeps 1" lacks its directory.
CLI::Validator not_an_option();
