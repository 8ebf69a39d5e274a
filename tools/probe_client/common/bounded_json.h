#pragma once

// JSON from outside the tool (a request's body, a recording's meta.json): parsed without
// exceptions, and a value nested deeper than a bound is never built.

#include <string_view>

#include <nlohmann/json.hpp>

enum class json_reading { ok, not_json, too_deep };

// `depth` counts the objects and arrays around one that starts: 0 for the text's own value.
json_reading json_parse_bounded(std::string_view text, int max_depth, nlohmann::json* value);
