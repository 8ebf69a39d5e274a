#pragma once

// What the live view's server accepts before it looks at a request: the address it listens on,
// the Host a request must name (no DNS rebinding: a name that resolves to us is not us) and the
// Origin a state-changing request must come from (no other site's page drives the probe).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sinks/bmode/bmode.h"

struct listen_address {
  std::string address;  // an IPv4 or IPv6 literal, as given
  uint16_t port = 0;
  bool v6 = false;
  bool unspecified = false;  // 0.0.0.0 or ::: every address of this computer
  bool loopback = false;     // 127.0.0.0/8 or ::1
  bool tls = false;          // served over HTTPS (set by the server)
};

// "127.0.0.1:8080", "0.0.0.0:8080", "[::1]:8080"; false with a message on anything else.
bool parse_listen(std::string_view text, listen_address* out, std::string* error);

// Splits "name:port" or "[v6]:port" (brackets off, `v6` set); a missing port is 80, what a browser
// leaves out, and refused when `port_required`.
bool split_authority(std::string_view text, std::string* name, bool* v6, uint32_t* port, bool port_required);
// "127.0.0.1:8080", "[::1]:8080": the authority a browser puts in Host for it.
std::string authority_of(const listen_address& a);

// A Host header names this server when its port is ours and its name is our address, or
// "localhost" while we listen on loopback. Listening on every address, any IP literal with our
// port is ours; a DNS name never is, but "localhost".
bool host_allowed(const listen_address& listening, std::string_view host);

// A request that changes state comes from our own page: its Origin is "http://" (or "https://"
// when `tls`) + the Host it was sent to. A request without Origin comes from no web page (a
// script, curl) and may pass.
bool origin_allowed(const std::optional<std::string_view>& origin, std::string_view host, bool tls = false);

// key=value pairs of a query string, as they stand (our keys and values need no decoding).
std::map<std::string, std::string> query_values(std::string_view query);

// Objects and arrays one inside the other in a request's JSON body, the body itself counted: the
// API's bodies are flat objects.
constexpr int max_json_depth = 16;

// A request's JSON body, its nesting bounded while it is parsed, before anything walks the value
// (a dump or a destructor recursing 20,000 deep would overflow the stack). False with the problem
// ("the body is no JSON", "the body nests deeper than 16 levels").
bool parse_json_body(std::string_view body, nlohmann::json* value, std::string* problem);

// range_db and height of a snapshot's query, as bmode.png takes them; false with the message.
bool parse_snapshot_query(std::string_view query, bmode_options* options, std::string* error);

// The Content-Type of a page file by its name; empty for a file the server does not serve.
std::string content_type_of(std::string_view file_name);
