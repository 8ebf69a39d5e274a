#pragma once

// Who may use the live view. Over loopback anyone on this computer may, as ever. On any other
// address only who brings the view's token: a random secret made at the first start and kept in
// a file that only its user may read, as notebook servers do. The address printed at the start
// carries it (?token=...); the page then keeps it in a cookie for that host (HttpOnly,
// SameSite=Strict), which no script reads and no other site's page sends. A script may send it in
// the query or as "Authorization: Bearer TOKEN". A request without it gets 401 and nothing else.
// The Host it names must be one this computer answers to: its host name, NAME.local, an address
// of one of its interfaces, or a name given with --allow-host (no DNS rebinding).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/client_clock.h"
#include "view/web_checks.h"

// The names and addresses this computer answers to.
struct board_names {
  std::string hostname;                 // gethostname(): NAME, and NAME.local through mDNS
  std::vector<std::string> addresses;   // of every interface, IPv4 and IPv6, as literals
  std::vector<std::string> allowed;     // --allow-host: NAME, NAME:PORT or an address
};
// This computer's own, with `allowed` added.
board_names board_names_now(const std::vector<std::string>& allowed);
// Whether `host` (a Host header: NAME, NAME:PORT, [V6]:PORT; a missing port is 80) names this
// computer on `port`. Names compare without regard to case.
bool host_names_us(std::string_view host, uint16_t port, const board_names& names);

struct view_access {
  listen_address listening;
  std::string token;  // needed on every address but loopback
  std::vector<std::string> allowed_hosts;
};

struct access_request {
  bool over_loopback = false;  // the connection came in on a loopback address
  std::string_view host, cookie, query, authorization;
};

struct access_answer {
  unsigned status = 0;      // 0 to go on, else 401 or 403 with `message`
  std::string message;
  std::string set_cookie;   // a Set-Cookie value for the answer, when the token came in the query
};

// The check of every request, a WebSocket's included, before anything else is done.
class access_gate {
 public:
  explicit access_gate(view_access access);
  access_answer check(const access_request& request);
  // "probe_view_8080": a cookie per port, as cookies are per host and not per port.
  std::string cookie_name() const;
  const view_access& access() const { return access_; }

 private:
  bool host_ok(std::string_view host);
  view_access access_;
  board_names names_;
  steady::time_point looked_up_;
};

// Whether `address` (an IPv4 or IPv6 literal, IPv4-mapped included) is a loopback address.
bool loopback_address(std::string_view address);

// Whether the two secrets are the same, in a time that does not tell how much of them is.
bool same_secret(std::string_view a, std::string_view b);

// The value of cookie `name` in a Cookie header; empty when it has none.
std::string cookie_value(std::string_view header, std::string_view name);

// Where the token is kept without --token-file: $XDG_STATE_HOME/probe_client/view-token, or
// ~/.local/state/probe_client/view-token.
std::string default_token_path();

// The token kept in `path`; made there at the first start (the file 0600, a directory made for it
// 0700). nullopt with the reason when it cannot be read or made, or when anyone but its owner,
// this user, may read or change it.
std::optional<std::string> view_token(const std::string& path, std::string* error);
