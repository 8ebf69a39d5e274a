/*
 * Parses JSON text without throwing and reports whether it was well formed and within the depth
 * bound; on a failure the caller gets a null value, never a partial one.
 */
#include "common/bounded_json.h"

json_reading json_parse_bounded(std::string_view text, int max_depth, nlohmann::json* value) {
  bool too_deep = false;
  // A value deeper than the bound is discarded by the callback, so it is never built.
  const auto keep = [&too_deep, max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens =
        event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    if (!opens || depth < max_depth) return true;
    too_deep = true;
    return false;
  };
  *value = nlohmann::json::parse(text.begin(), text.end(), keep, false);
  // The flag is tested first because dropping an inner value does not make the whole result
  // discarded: with a bound of 2, "[[[1]]]" loses its innermost array and the rest would pass as
  // ok.
  const json_reading reading = too_deep ? json_reading::too_deep
                               : value->is_discarded() ? json_reading::not_json
                                                       : json_reading::ok;
  if (reading != json_reading::ok) *value = nlohmann::json();
  return reading;
}
