#pragma once

// Who may use the live view. Over loopback anyone on this computer may, as ever. On any other
// address only who brings the view's token: a random secret made at the first start and kept in
// a file that only its user may read, as notebook servers do. The address printed at the start
// carries it (?token=...); the page takes it from there once, keeps it in its tab and sends it as
// "Authorization: Bearer TOKEN", and on its WebSocket as the subprotocol "probe-view-token.TOKEN"
// (no cookie: the browser would send one to every other service of this host). A script may send
// it in the query too. The page's own files need no token; anything else without it gets 401.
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
  std::string_view host, query, authorization;
  std::string_view protocols;  // Sec-WebSocket-Protocol
};

struct access_answer {
  unsigned status = 0;      // 0 to go on, else 401 or 403 with `message`
  std::string message;
};

// The WebSocket subprotocol the page asks for, and the prefix of the one that carries its token.
constexpr std::string_view page_protocol = "probe-view";
constexpr std::string_view token_protocol_prefix = "probe-view-token.";

// The check of every request, a WebSocket's included, before anything else is done.
class access_gate {
 public:
  explicit access_gate(view_access access);
  access_answer check(const access_request& request);
  const view_access& access() const { return access_; }
  // Whether `host` names this computer on our port (looked up again at most once a second).
  bool host_ok(std::string_view host);

 private:
  view_access access_;
  board_names names_;
  steady::time_point looked_up_;
};

// Whether `address` (an IPv4 or IPv6 literal, IPv4-mapped included) is a loopback address.
bool loopback_address(std::string_view address);

// Whether the two secrets are the same, in a time that does not tell how much of them is.
bool same_secret(std::string_view a, std::string_view b);

// The token a WebSocket's Sec-WebSocket-Protocol list carries ("probe-view-token.TOKEN"); empty
// when it carries none.
std::string token_in_protocols(std::string_view protocols);
// Whether the list offers the subprotocol `name`.
bool protocol_offered(std::string_view protocols, std::string_view name);

// Where the token is kept without --token-file: $XDG_STATE_HOME/probe_client/view-token, or
// ~/.local/state/probe_client/view-token.
std::string default_token_path();

// The token kept in `path`; made there at the first start (the file 0600, a directory made for it
// 0700). nullopt with the reason when it cannot be read or made, or when anyone but its owner,
// this user, may read or change it.
std::optional<std::string> view_token(const std::string& path, std::string* error);
