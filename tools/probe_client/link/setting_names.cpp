/*
 * Carries settings between their API names, the requests that fill a frame and readable text, all
 * led by one table of definitions. A front end fills a setting_options, here from JSON, whose
 * slots match the table by index; requests_of turns them into requests in table order, and
 * refusals_of gathers what check_request has against them. Ranges stay unchecked until then.
 * settings_by_name and settings_in_effect go the other way and read the stored bytes through
 * definition_value. Reordering the table changes the pair order in a frame as well as the
 * listings.
 */
#include "link/setting_names.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

// A number has an option and a help text, and its name arrays hold null pointers; a choice is the
// reverse, with its arrays indexed by the value 0 or 1. Code must look at kind before it uses
// either group. Eight settings of one pair and two of two pairs make 12 of a frame's 14.
const std::array<setting_definition, 10> setting_definitions = {{
    {"transport", tcp_udp, setting_definition::choice, nullptr, nullptr,
     {"udp", "tcp"}, {"--udp", "--tcp"}, {"line frames over UDP", "line frames over TCP"}},
    {"bits", number_of_bit, setting_definition::one_byte, "--bits", "bits per sample: 8 or 16", {}, {}, {}},
    {"decimation", decimation, setting_definition::one_byte, "--decimation", "ADC decimation: 1 or a multiple of 8 up to 248",
     {}, {}, {}},
    {"lines", number_of_line, setting_definition::one_byte, "--lines", "lines per image (10..255)", {}, {}, {}},
    {"points", number_of_point_msb, setting_definition::two_bytes, "--points", "points (samples) per line (0..65535)", {},
     {}, {}},
    {"delay", delay_msb, setting_definition::two_bytes, "--delay",
     "samples after the trigger at which a line begins (0..65535)", {}, {}, {}},
    {"angle", angle, setting_definition::one_byte, "--angle", "sector angle in degrees (10..255)", {}, {}, {}},
    {"tgc_start", tgc_start, setting_definition::one_byte, "--tgc-start",
     "TGC level at the start of a line, in 1/255 V (0..255)", {}, {}, {}},
    {"tgc_end", tgc_end, setting_definition::one_byte, "--tgc-end", "TGC level at the end of a line, in 1/255 V (0..255)",
     {}, {}, {}},
    {"source", emulator, setting_definition::choice, nullptr, nullptr,
     {"measured", "emulated"}, {"--measured", "--emulated"},
     {"lines measured with the ADC", "lines emulated from image_hand.txt"}},
}};

namespace {

// The value of one setting in `settings`, as its option takes it (a choice: 0 or 1).
int64_t definition_value(const setting_definition& setting, const probe_settings& settings) {
  // Any non-zero byte counts as 1, so the result can index a pair of names directly.
  if (setting.kind == setting_definition::choice) return settings.data[setting.id] != 0 ? 1 : 0;
  // High byte first: 39 and 16 give 39 * 256 + 16 = 10000.
  if (setting.kind == setting_definition::two_bytes) return settings.data[setting.id] * 256 + settings.data[setting.id + 1];
  return settings.data[setting.id];
}

std::string value_text(const setting_definition& setting, int64_t value) {
  return setting.kind == setting_definition::choice ? setting.names[value != 0 ? 1 : 0] : std::to_string(value);
}

}  // namespace

bool setting_options_from_json(const nlohmann::json& body, setting_options* o, std::string* error) {
  if (!body.is_object()) {
    *error = "the settings must be a JSON object such as {\"lines\": 32}";
    return false;
  }
  // A refusal returns at once and leaves the members before it stored in *o, so *o is complete
  // only when the result is true.
  for (const auto& [name, value] : body.items()) {
    size_t k = 0;
    while (k < setting_definitions.size() && name != setting_definitions[k].name) ++k;
    if (k == setting_definitions.size()) {
      std::string known;
      for (const setting_definition& s : setting_definitions) known += (known.empty() ? "" : ", ") + std::string(s.name);
      *error = "no setting is named \"" + name + "\" (the settings: " + known + ")";
      return false;
    }
    const setting_definition& s = setting_definitions[k];
    if (s.kind == setting_definition::choice) {
      // -1 stands for anything but the two names: for transport "tcp" gives 1, while the number 1
      // is refused.
      const int v = !value.is_string() ? -1 : value == s.names[0] ? 0 : value == s.names[1] ? 1 : -1;
      if (v < 0) {
        *error = name + " is \"" + s.names[0] + "\" or \"" + s.names[1] + "\", not " + value.dump();
        return false;
      }
      o->values[k] = v;
      continue;
    }
    // A whole number, also when a page sends it as 32.0; a value beyond int64 is refused by range.
    const bool whole = value.is_number_integer() ||
                       (value.is_number_float() && std::isfinite(value.get<double>()) &&
                        std::trunc(value.get<double>()) == value.get<double>() && std::fabs(value.get<double>()) < 1e15);
    if (!whole) {
      *error = name + " wants a whole number, not " + value.dump();
      return false;
    }
    // An unsigned value above INT64_MAX would turn negative in the conversion, so it is pinned
    // there and left for the range check. Floats that get here are whole and below 1e15, which a
    // double holds exactly: 32.0 becomes 32.
    o->values[k] = value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX ? INT64_MAX
                   : value.is_number_float()                                     ? static_cast<int64_t>(value.get<double>())
                                                                                  : value.get<int64_t>();
  }
  return true;
}

std::vector<setting_request> requests_of(const setting_options& o) {
  const probe_settings start_up = probe_settings_defaults();
  std::vector<setting_request> r;
  for (size_t k = 0; k < setting_definitions.size(); ++k) {
    // A setting not asked for gets no request, so the firmware keeps its value, unless the
    // start-up values are wanted.
    if (!o.values[k] && !o.defaults) continue;
    const setting_definition& s = setting_definitions[k];
    const int64_t v = o.values[k].value_or(definition_value(s, start_up));
    if (s.kind == setting_definition::choice) r.push_back({s.options[v != 0], s.id, v != 0 ? 1 : 0, false});
    else r.push_back({s.option, s.id, v, s.kind == setting_definition::two_bytes});
  }
  return r;
}

std::vector<std::string> refusals_of(const std::vector<setting_request>& requests) {
  std::vector<std::string> refusals;
  // Goes on after a refusal, so that the user hears of all the problems at once.
  for (const auto& r : requests) {
    std::string problem = check_request(r);
    if (!problem.empty()) refusals.push_back(std::move(problem));
  }
  return refusals;
}

std::string frame_problem(const probe_settings& settings) {
  const size_t length = frame_size(settings);
  // Exactly 65507 bytes still fit. Over TCP the frame is part of a stream and has no such limit.
  if (probe_is_tcp(settings) || length <= udp_payload_max) return "";
  return "a line frame of " + std::to_string(length) + " bytes does not fit one UDP datagram (" +
         std::to_string(udp_payload_max) +
         " bytes at most): the firmware's sends would all fail; use fewer points, 8 bits or --tcp";
}

nlohmann::json settings_by_name(const probe_settings& s) {
  nlohmann::json named;
  for (const setting_definition& def : setting_definitions) {
    const int64_t value = definition_value(def, s);
    if (def.kind == setting_definition::choice) named[def.name] = def.names[value];
    else named[def.name] = value;
  }
  return named;
}

std::string settings_in_effect(const probe_settings& before, const probe_settings& after, const setting_options& o) {
  const probe_settings start_up = probe_settings_defaults();
  auto row = [](const std::string& setting, const std::string& value, const std::string& start_up_value,
                const std::string& note) {
    char text[160];
    std::snprintf(text, sizeof text, "  %-12s%-10s%-18s%s", setting.c_str(), value.c_str(), start_up_value.c_str(),
                  note.c_str());
    std::string line = text;
    // Rows with empty last columns end in padding, which is cut here.
    line.erase(line.find_last_not_of(' ') + 1);
    return line + "\n";
  };
  std::string text = "Settings in effect (the firmware keeps each one until it restarts):\n";
  text += row("setting", "value", "start-up default", "this command");
  for (size_t k = 0; k < setting_definitions.size(); ++k) {
    const setting_definition& s = setting_definitions[k];
    const int64_t was = definition_value(s, before), now = definition_value(s, after), initial = definition_value(s, start_up);
    const bool given = o.values[k].has_value() || o.defaults;
    std::string note;
    // A change is noted first, even one back to the start-up value. An unchanged value gets a note
    // only when it differs from start-up: "set, as it was" if this command asked for it, else
    // "kept from before".
    if (now != was) note = "changed, was " + value_text(s, was);
    else if (now != initial) note = given ? "set, as it was" : "kept from before";
    text += row(s.name, value_text(s, now), now != initial ? value_text(s, initial) : "", note);
  }
  return text;
}
