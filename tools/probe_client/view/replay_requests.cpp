/*
 * Checks the JSON a page sends and turns it into plain request structs, or into a message for the
 * page. Each parser walks the body's fields, hands values to small typed helpers and stops at the
 * first field it refuses. Nothing is acted on here, and whether a sweep or recording exists is
 * left to the caller.
 */
#include "view/replay_requests.h"

namespace {

// A peer's text as a message shows it: short.
std::string shown(const std::string& text) { return text.size() > 40 ? text.substr(0, 37) + "..." : text; }

// A step asks for at most this many sweeps at once.
constexpr int64_t max_step = 1000000;

// A whole number of a request at `name`, from `low` to `high`.
bool whole_at(const nlohmann::json& v, const std::string& name, int64_t low, int64_t high, int64_t* out,
              std::string* error) {
  // The library keeps non-negative numbers as unsigned, so they are compared unsigned first:
  // 18446744073709551615 read as int64_t would become -1 and pass as a step. The cast of high
  // needs it to be non-negative, as both callers' limits are.
  if (v.is_number_integer() && (v.is_number_unsigned() ? v.get<uint64_t>() <= static_cast<uint64_t>(high)
                                                       : v.get<int64_t>() >= low && v.get<int64_t>() <= high)) {
    *out = v.get<int64_t>();
    // The unsigned branch above has not looked at low.
    if (*out >= low) return true;
  }
  *error = name + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  return false;
}

bool flag_at(const nlohmann::json& v, const std::string& name, std::optional<bool>* out, std::string* error) {
  if (!v.is_boolean()) return *error = name + " takes true or false", false;
  *out = v.get<bool>();
  return true;
}

bool sweep_at(const nlohmann::json& v, const std::string& name, std::optional<uint64_t>* out, std::string* error) {
  int64_t n = 0;
  // The limit leaves room to add a step or one more sweep without overflowing 64 bits.
  if (!whole_at(v, name, 0, INT64_MAX / 4, &n, error)) return false;
  *out = static_cast<uint64_t>(n);
  return true;
}

}  // namespace

// Use the result only when this returns true: fields read before a refused one stay set in out. An
// empty object is accepted and asks for nothing.
bool parse_replay_request(const nlohmann::json& body, replay_request* out, std::string* error) {
  if (!body.is_object()) {
    *error = "send an object such as {\"play\": true}, {\"seek\": 12} or {\"open\": \"NAME\"}";
    return false;
  }
  for (const auto& [key, v] : body.items()) {
    int64_t n = 0;
    if (key == "open") {
      if (!v.is_string()) return *error = "open takes a recording's name", false;
      out->open = v.get<std::string>();
    } else if (key == "close") {
      if (!v.is_boolean()) return *error = "close takes true or false", false;
      out->close = v.get<bool>();
    } else if (key == "speed") {
      const bool max = v.is_string() && v.get<std::string>() == "max";
      if (!max && !(v.is_number() && v.get<double>() >= replay_speed_min && v.get<double>() <= replay_speed_max)) {
        *error = "speed takes 0.25 to 4 (times the recorded pace), or \"max\" (as fast as possible)";
        return false;
      }
      // Zero is the speed replay_clock takes as no pacing; a numeric 0 is refused above, so only
      // "max" gives it.
      out->speed = max ? 0.0 : v.get<double>();
    } else if (key == "loop") {
      if (!flag_at(v, key, &out->loop, error)) return false;
    } else if (key == "play") {
      if (!flag_at(v, key, &out->play, error)) return false;
    } else if (key == "seek") {
      if (!sweep_at(v, "seek (a sweep)", &out->seek, error)) return false;
    } else if (key == "step") {
      // The name passed here becomes the start of the error message, so it explains the sign as
      // well.
      if (!whole_at(v, "step (sweeps on, or back when negative)", -max_step, max_step, &n, error)) return false;
      out->step = n;
    } else {
      *error = "a replay's request has no field \"" + shown(key) + "\" (it takes open, close, play, speed, loop, seek, step)";
      return false;
    }
  }
  return true;
}

bool parse_cut_request(const nlohmann::json& body, cut_request* out, std::string* error) {
  const std::string usage = "send {\"record\": true, \"from\": A, \"to\": B} to record sweeps A to B of the replay as a "
                            "new recording (A and B left out: the first and the last), {\"record\": false} to end it";
  // The order of the tests matters: looking up a missing key in a const object is undefined, so
  // contains comes first.
  if (!body.is_object() || !body.contains("record") || !body["record"].is_boolean()) return *error = usage, false;
  for (const auto& [key, v] : body.items()) {
    if (key == "record") out->record = v.get<bool>();
    else if (key != "from" && key != "to") return *error = usage, false;
    else if (!sweep_at(v, key, key == "from" ? &out->from : &out->to, error)) return *error += ": " + usage, false;
  }
  return true;
}

std::string recording_name_problem(const std::string& name) {
  if (name.empty()) return "a recording's name is empty";
  if (name.size() > 255) return "a recording's name is at most 255 bytes long";
  // Only the exact names "." and ".." are refused; a name that merely begins with dots passes, as
  // long as it holds no slash.
  if (name == "." || name == ".." || name.find('/') != std::string::npos)
    return "\"" + shown(name) + "\" is no recording's name: a recording is named by its directory's name in the "
           "recordings directory alone, not by a path";
  // Where char is signed, bytes of UTF-8 letters are negative and would count as below 0x20
  // without the cast: 0xC3 would compare as -61.
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "a recording's name holds no control character";
  return "";
}
