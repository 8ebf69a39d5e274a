#pragma once

// What a page asks of a replay, checked before anything acts on it: POST /api/replay's controls,
// a cut's Record, and a recording's name. No state here: the view and the request fuzz target
// share it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

constexpr double replay_speed_min = 0.25, replay_speed_max = 4;

// What POST /api/replay asks, each field as the body names it.
struct replay_request {
  std::optional<std::string> open;  // a recording's name in --record-dir
  bool close = false;
  std::optional<double> speed;  // 0: as fast as possible
  std::optional<bool> loop;
  std::optional<uint64_t> seek;  // a sweep
  std::optional<int64_t> step;   // sweeps on, or back when negative
  std::optional<bool> play;
};
// False with the message: an unknown field, a value of the wrong type or beyond its range.
bool parse_replay_request(const nlohmann::json& body, replay_request* out, std::string* error);

// Record during a replay: {"record": true, "from": A, "to": B} (A and B may be left out), or
// {"record": false}.
struct cut_request {
  bool record = false;
  std::optional<uint64_t> from, to;
};
bool parse_cut_request(const nlohmann::json& body, cut_request* out, std::string* error);

// Why `name` names no recording in the recordings directory, or empty: a recording is named by
// its directory's name there alone (no path, no "." or "..", no control character).
std::string recording_name_problem(const std::string& name);
