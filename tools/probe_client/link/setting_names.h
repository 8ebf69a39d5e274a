#pragma once

// The settings a user may set, named once for every front end: each has its name in the HTTP API,
// its command-line option and its ID. `settings`, `scan` and `view` take the same options, and a
// page's request is checked with the same rules and messages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "link/client_settings.h"

struct setting_definition {
  enum kind_t { one_byte, two_bytes, choice };
  const char* name;  // in the API and in the page: "lines", "tgc_start", "transport"
  Settings_ID id;    // a two-byte setting also fills id + 1
  kind_t kind;
  const char* option;  // a number: "--lines"
  const char* help;
  const char* names[2];    // a choice: the names of the values 0 and 1 ("udp", "tcp")
  const char* options[2];  // and their flags ("--udp", "--tcp")
  const char* helps[2];
};

// In the order their pairs take in a frame.
extern const std::array<setting_definition, 10> setting_definitions;

// The values a user asked for, by the index of their definition; a choice holds 0 or 1. With
// `defaults` every setting not asked for takes the firmware's start-up value.
struct setting_options {
  std::array<std::optional<int64_t>, setting_definitions.size()> values;
  bool defaults = false;
};

// The values of a JSON object {"lines": 32, "transport": "udp", ...}. On a name it does not know or
// a value of the wrong kind, false with a message.
bool setting_options_from_json(const nlohmann::json& body, setting_options* options, std::string* error);

// The requests of the values given, in frame order, named by their option ("--lines", "--udp").
// With `defaults`, one request for every setting: 12 pairs, so that start and end still fit the frame.
std::vector<setting_request> requests_of(const setting_options& options);

// Every refusal of the requests (check_request): empty when the firmware would store them all.
std::vector<std::string> refusals_of(const std::vector<setting_request>& requests);

// Empty when a line frame of these settings can travel as they say; otherwise why not (a UDP
// frame larger than one datagram).
std::string frame_problem(const probe_settings& settings);

// The settings by their API names, as a greeting or reply left them.
nlohmann::json settings_by_name(const probe_settings& settings);

// The settings a run starts with, one line each, marking those that differ from the firmware's
// start-up defaults and what this command did to each: changed it, or kept an earlier command's value.
std::string settings_in_effect(const probe_settings& before, const probe_settings& after,
                               const setting_options& options);
