/*
 * Turns text from the command line and from HTTP requests into checked values, or refuses it.
 * split_authority is the shared step: parse_listen fills a listen_address through it, and
 * host_allowed splits a request's Host with it to compare against that address. origin_allowed
 * only ties the Origin to the Host it is given, so its answer means something once that Host has
 * been accepted. The other functions read queries, JSON bodies and file names; nothing here keeps
 * state between calls.
 */
#include "view/web_checks.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>

#include "common/bounded_json.h"

namespace {

template <typename T>
bool number_of(const std::string& text, T* value) {
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // from_chars stops at the first character that does not fit, so "12px" is refused here, yet
  // *value already holds 12.
  return problem == std::errc() && end == text.data() + text.size();
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An IP literal, as 16 bytes (IPv4 in the first 4); false when `text` is none.
bool ip_bytes(const std::string& text, bool v6, unsigned char (&bytes)[16]) {
  // IPv4 fills 4 bytes only; the zeroed rest lets callers compare all 16.
  std::memset(bytes, 0, sizeof bytes);
  return inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes) == 1;
}

}  // namespace

// Splits "name:port" or "[v6]:port"; a missing port is 80, what a browser leaves out.
bool split_authority(std::string_view text, std::string* name, bool* v6, uint32_t* port, bool port_required) {
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    *name = std::string(text.substr(1, close - 1));
    *v6 = true;
    rest = text.substr(close + 1);
  } else {
    // The last colon splits, so an unbracketed "::1" becomes the name ":" with port 1, which
    // ip_bytes then refuses.
    const size_t colon = text.rfind(':');
    *name = std::string(text.substr(0, colon));
    *v6 = false;
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (rest.empty()) {
    *port = 80;
    return !port_required;
  }
  // A colon and one to five digits: at most 99999, which fits *port, so the range check below
  // catches 65536.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  const char* first = rest.data() + 1;
  const char* last = rest.data() + rest.size();
  const auto [end, problem] = std::from_chars(first, last, *port);
  return problem == std::errc() && end == last && *port <= 65535;
}

bool parse_listen(std::string_view text, listen_address* out, std::string* error) {
  std::string name;
  bool v6 = false;
  uint32_t port = 0;
  unsigned char bytes[16];
  if (!split_authority(text, &name, &v6, &port, true) || !ip_bytes(name, v6, bytes)) {
    *error = "--listen wants ADDRESS:PORT with an IP address, such as 127.0.0.1:8080 or [::1]:8080, not " +
             std::string(text);
    return false;
  }
  *out = listen_address{};
  out->address = name;
  out->port = static_cast<uint16_t>(port);
  out->v6 = v6;
  const unsigned char zero[16] = {};
  out->unspecified = std::memcmp(bytes, zero, sizeof bytes) == 0;
  const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  out->loopback = v6 ? std::memcmp(bytes, v6_loopback, sizeof bytes) == 0 : bytes[0] == 127;
  return true;
}

std::string authority_of(const listen_address& a) {
  return (a.v6 ? "[" + a.address + "]" : a.address) + ":" + std::to_string(a.port);
}

bool host_allowed(const listen_address& listening, std::string_view host) {
  std::string name;
  bool v6 = false;
  uint32_t port = 0;
  // A Host without a port counts as 80, so it passes only when the server listens on 80.
  if (!split_authority(host, &name, &v6, &port, false) || port != listening.port) return false;
  if (!v6 && lower(name) == "localhost") return listening.loopback || listening.unspecified;
  unsigned char asked[16], ours[16];
  if (!ip_bytes(name, v6, asked)) return false;  // a DNS name: it could point anywhere, us included
  if (listening.unspecified) return true;
  return v6 == listening.v6 && ip_bytes(listening.address, listening.v6, ours) &&
         std::memcmp(asked, ours, sizeof asked) == 0;
}

bool origin_allowed(const std::optional<std::string_view>& origin, std::string_view host, bool tls) {
  if (!origin) return true;
  // An Origin of "null" has no scheme and so never matches.
  return lower(*origin) == (tls ? "https://" : "http://") + lower(host);
}

std::map<std::string, std::string> query_values(std::string_view query) {
  std::map<std::string, std::string> values;
  // "a=1&&b" gives a="1" and b="": the empty pair is skipped. Of a repeated key the last value
  // stays.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (!pair.empty())
      values[std::string(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    // Without this break, npos + 1 wraps to 0, nothing is removed and the loop never ends.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return values;
}

bool parse_json_body(std::string_view body, nlohmann::json* value, std::string* problem) {
  switch (json_parse_bounded(body, max_json_depth, value)) {
    case json_reading::ok: return true;
    case json_reading::too_deep:
      *problem = "the body nests deeper than " + std::to_string(max_json_depth) + " levels";
      return false;
    // Leaves the switch for the message below it.
    case json_reading::not_json: break;
  }
  *problem = "the body is no JSON";
  return false;
}

bool parse_snapshot_query(std::string_view query, bmode_options* options, std::string* error) {
  const auto values = query_values(query);
  *options = bmode_options{};
  // An absent key keeps its default. The range is written as a negated "inside" test because
  // from_chars reads "nan", for which both comparisons are false. A refused value may remain in
  // *options.
  if (const auto r = values.find("range_db"); r != values.end() && (!number_of(r->second, &options->range_db) ||
                                                                    !(options->range_db > 0.0f && options->range_db <= 200.0f))) {
    *error = "range_db is a number of dB above 0, up to 200, not " + r->second;
    return false;
  }
  if (const auto h = values.find("height");
      h != values.end() && (!number_of(h->second, &options->height) || options->height < 16 || options->height > 8192)) {
    *error = "height is a number of pixels from 16 to 8192, not " + h->second;
    return false;
  }
  return true;
}

std::string content_type_of(std::string_view name) {
  // The last dot counts: "app.min.js" is js. load_files skips names whose type comes back empty.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string ext = lower(name.substr(dot + 1));
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  return "";
}
