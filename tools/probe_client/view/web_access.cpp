/*
 * Decides whether a request may use the view, and finds or makes the token that grants it.
 * access_gate::check takes a loopback request on its Host alone; any other must first name this
 * computer in its Host and then bring the token by query, Authorization header or WebSocket
 * subprotocol. The names come from board_names_now, kept in the gate and looked up again when a
 * Host matches none of them. view_token supplies the secret from a file, making it when there is
 * none.
 */
#include "view/web_access.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "common/user_file.h"

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result is a view into `text`, so it lives no longer than the caller's string.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An IP literal as 16 bytes and its family; nullopt for anything else (a name).
struct ip_literal {
  bool v6;
  unsigned char bytes[16];
};
// IPv4 is tried first and fills only the first 4 bytes. Brackets, a port or a zone make inet_pton
// refuse the text, so they must be off before.
std::optional<ip_literal> ip_of(const std::string& text) {
  ip_literal ip{};
  if (inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) return ip;
  return std::nullopt;
}

bool same_ip(const ip_literal& a, const ip_literal& b) {
  return a.v6 == b.v6 && std::memcmp(a.bytes, b.bytes, a.v6 ? 16 : 4) == 0;
}

// "name:port", "[v6]:port", "name": the name (brackets off) and the port, 80 when none is given,
// as a browser leaves it out.
bool split_host(std::string_view text, std::string* name, uint32_t* port) {
  bool v6 = false;
  return split_authority(text, name, &v6, port, false) && !name->empty();
}

// The same name: an address by its bytes, a name by its letters (a trailing dot is the same name).
bool same_name(const std::string& asked, const std::string& ours) {
  const auto a = ip_of(asked), b = ip_of(ours);
  // When one side is an address and the other a name they never match. Two addresses match by
  // bytes, so "::1" equals "0:0:0:0:0:0:0:1".
  if (a || b) return a && b && same_ip(*a, *b);
  std::string x = lower(asked), y = lower(ours);
  if (!x.empty() && x.back() == '.') x.pop_back();
  if (!y.empty() && y.back() == '.') y.pop_back();
  return x == y;
}

// An --allow-host value: NAME, NAME:PORT, an address, [V6] or [V6]:PORT. Without a port of its
// own (a proxy in front may have one) it names our port.
bool allowed_entry(const std::string& a, uint16_t our_port, std::string* name, uint32_t* port) {
  if (a.empty()) return false;
  *port = our_port;
  // Bare literals go first: the colons of an IPv6 address such as fe80::1 would otherwise be taken
  // for a port's.
  if (ip_of(a)) {
    *name = a;
    return true;
  }
  // split_host reports 80 when no port is given, so whether one was written is found out here.
  // With our port 8080, "probe.lan" stands for port 8080 and "probe.lan:8443" for 8443.
  const bool has_port = a.front() == '[' ? a.find("]:") != std::string::npos : a.find(':') != std::string::npos;
  uint32_t given = 0;
  if (!split_host(a, name, &given)) return false;
  if (has_port) *port = given;
  return true;
}

constexpr int lookup_interval_ms = 1000;
constexpr size_t token_bytes = 24;  // 48 hex digits

std::string hex_of(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    // High half first, two digits a byte: 0x3f gives "3f".
    out += digits[bytes[k] >> 4];
    out += digits[bytes[k] & 15];
  }
  return out;
}

// A token made here, 48 hex digits, passes; the wider range and the - and _ admit one a user wrote
// into the file.
bool plausible_token(const std::string& t) {
  return t.size() >= 16 && t.size() <= 256 &&
         std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

// A lookup that fails is no error: its field stays empty, and a Host can then match only what the
// others hold.
board_names board_names_now(const std::vector<std::string>& allowed) {
  board_names names;
  names.allowed = allowed;
  // One byte is held back from gethostname so that the text ends in a zero even when a long name
  // is cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) names.hostname = host;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // getifaddrs lists interfaces without an address too, with a null ifa_addr.
      if (i->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const int family = i->ifa_addr->sa_family;
      if (family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      else if (family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      else
        continue;
      names.addresses.push_back(text);
    }
    freeifaddrs(list);
  }
  return names;
}

bool host_names_us(std::string_view host, uint16_t port, const board_names& names) {
  std::string name;
  uint32_t asked_port = 0;
  if (!split_host(host, &name, &asked_port)) return false;
  // Allowed names are tried before the port check below, since an entry may carry a port other
  // than ours, as behind a proxy.
  for (const std::string& a : names.allowed) {
    std::string allowed_name;
    uint32_t allowed_port = 0;
    if (allowed_entry(a, port, &allowed_name, &allowed_port) && asked_port == allowed_port &&
        same_name(name, allowed_name))
      return true;
  }
  if (asked_port != port) return false;
  if (!names.hostname.empty() && (same_name(name, names.hostname) || same_name(name, names.hostname + ".local")))
    return true;
  // What is left must be a literal address: a name is not resolved, so an unknown one is refused
  // whatever it points to.
  const auto ip = ip_of(name);
  if (!ip) return false;
  return std::any_of(names.addresses.begin(), names.addresses.end(), [&](const std::string& ours) {
    const auto o = ip_of(ours);
    return o && same_ip(*ip, *o);
  });
}

bool loopback_address(std::string_view address) {
  const auto ip = ip_of(std::string(address));
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip->bytes, v6_loopback, 16) == 0) return true;
  return std::memcmp(ip->bytes, v4_mapped, 12) == 0 && ip->bytes[12] == 127;
}

bool same_secret(std::string_view a, std::string_view b) {
  // Unequal lengths end here, which also keeps b[k] in range below.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // Differences are gathered over the whole length rather than returned at the first, so the time
  // does not depend on where they are.
  for (size_t k = 0; k < a.size(); ++k) difference |= static_cast<unsigned char>(a[k] ^ b[k]);
  return difference == 0;
}

namespace {

// The first entry of a comma-separated list for which `take` is true, trimmed; empty when none.
std::string_view first_protocol(std::string_view protocols, const std::function<bool(std::string_view)>& take) {
  while (!protocols.empty()) {
    // Without a comma, substr(0, npos) takes the whole rest, which is then the last entry. For
    // "probe-view, probe-view-token.abc" the second turn sees the token's entry with its space
    // gone.
    const size_t comma = protocols.find(',');
    const std::string_view one = trimmed(protocols.substr(0, comma));
    if (take(one)) return one;
    if (comma == std::string_view::npos) break;
    protocols.remove_prefix(comma + 1);
  }
  return {};
}

}  // namespace

std::string token_in_protocols(std::string_view protocols) {
  const std::string_view one = first_protocol(
      protocols, [](std::string_view p) { return p.substr(0, token_protocol_prefix.size()) == token_protocol_prefix; });
  // A bare prefix with nothing after it also gives an empty string, which check treats as no
  // token.
  return one.empty() ? "" : std::string(one.substr(token_protocol_prefix.size()));
}

bool protocol_offered(std::string_view protocols, std::string_view name) {
  // An empty name is ruled out first, because first_protocol's empty answer for "none" would equal
  // it.
  return !name.empty() && first_protocol(protocols, [name](std::string_view p) { return p == name; }) == name;
}

// names_ is built from access_, not from the moved-from parameter, so access_ must stay declared
// before names_ in the class.
access_gate::access_gate(view_access access)
    : access_(std::move(access)), names_(board_names_now(access_.allowed_hosts)), looked_up_(steady::now()) {}

// A match costs no system lookup. A miss may replace names_ and looked_up_ without a lock, so
// calls must not overlap.
bool access_gate::host_ok(std::string_view host) {
  if (host_names_us(host, access_.listening.port, names_)) return true;
  // An address given after the start (DHCP, a cable plugged in) counts once it is there.
  if (elapsed_ms(looked_up_) < lookup_interval_ms) return false;
  names_ = board_names_now(access_.allowed_hosts);
  // The time is set whether or not the new names help, so a run of wrong Hosts causes one lookup a
  // second at most.
  looked_up_ = steady::now();
  return host_names_us(host, access_.listening.port, names_);
}

access_answer access_gate::check(const access_request& r) {
  access_answer answer;
  // No token is asked for over loopback, but the Host must still be one that host_allowed accepts
  // for the listening address.
  if (r.over_loopback) {
    if (host_allowed(access_.listening, r.host)) return answer;
    answer.status = 403;
    answer.message = "this server is " + authority_of(access_.listening) + ", not \"" + std::string(r.host) +
                     "\": open the address probe_client printed";
    return answer;
  }
  // The Host comes before the token: a wrong one gets 403 even with the right token.
  if (!host_ok(r.host)) {
    answer.status = 403;
    answer.message = "\"" + std::string(r.host) + "\" is not a name or address of this computer (probe_client view "
                     "--allow-host NAME adds one)";
    return answer;
  }
  const auto query = query_values(r.query);
  const auto in_query = query.find("token");
  const std::string_view bearer = "Bearer ";
  const bool has_bearer = r.authorization.substr(0, bearer.size()) == bearer;
  const std::string in_protocols = token_in_protocols(r.protocols);
  // An unset token must refuse everybody: same_secret holds for two empty strings, so "?token="
  // would otherwise match. One right token of the three places is enough, even beside a wrong one.
  const bool good = !access_.token.empty() &&
                    ((in_query != query.end() && same_secret(in_query->second, access_.token)) ||
                     (has_bearer && same_secret(trimmed(r.authorization.substr(bearer.size())), access_.token)) ||
                     (!in_protocols.empty() && same_secret(in_protocols, access_.token)));
  if (!good) {
    answer.status = 401;
    const std::string scheme = access_.listening.tls ? "https" : "http";
    // The two messages tell a wrong token, perhaps from an old address, from none brought at all.
    answer.message = in_query != query.end() || has_bearer || !in_protocols.empty()
                         ? "this is not the view's token: open the address probe_client printed"
                         : "this view needs its token: open the address probe_client printed (" + scheme +
                               "://...?token=...)";
  }
  return answer;
}

std::string default_token_path() {
  namespace fs = std::filesystem;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_STATE_HOME is passed over for HOME; without either the path is
  // ./probe_client/view-token, under the working directory.
  fs::path base = state != nullptr && state[0] == '/' ? fs::path(state)
                  : home != nullptr && home[0] != '\0' ? fs::path(home) / ".local" / "state"
                                                       : fs::path(".");
  return (base / "probe_client" / "view-token").string();
}

std::optional<std::string> view_token(const std::string& path, std::string* error) {
  namespace fs = std::filesystem;
  auto file = open_regular_file(path, "the view's token", false, error);
  // This reads the errno left by open_regular_file, so no call that may change it can go between.
  // Any other failure drops to the return below with the reason in `error`.
  if (!file && errno == ENOENT) {
    // The first start: a directory of our own, then the file, made readable by us alone.
    const fs::path dir = fs::path(path).parent_path();
    std::error_code problem;
    // Only a directory made here is set to 0700; one already there keeps its mode. A path without
    // a directory part needs none.
    if (!dir.empty() && !fs::exists(dir, problem)) {
      fs::create_directories(dir, problem);
      if (!problem) fs::permissions(dir, fs::perms::owner_all, problem);
      if (problem) {
        *error = "cannot make " + dir.string() + " for the view's token: " + problem.message();
        return std::nullopt;
      }
    }
    unsigned char bytes[token_bytes];
    // A short count is a failure too, so a token is never made from partly filled bytes.
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      *error = "no random bytes for the view's token: " + errno_text();
      return std::nullopt;
    }
    const std::string token = hex_of(bytes, sizeof bytes);
    // A view starting beside us may have made it first: then its token is the one.
    if (write_secret_file(path, token + "\n", true, error)) return token;
    // On EEXIST the token made here is dropped, and the other view's file is opened and goes
    // through the same checks as any existing one.
    if (errno != EEXIST) return std::nullopt;
    file = open_regular_file(path, "the view's token", false, error);
  }
  if (!file) return std::nullopt;
  // The mode is judged from the file already open, before its text is read, so a token open to
  // others is not used.
  if (const std::string problem = secret_mode_problem(file->st); !problem.empty()) {
    *error = "the view's token in " + path + " may be read or changed by others (" + problem +
             "): make it this user's, readable by it alone (chmod 600), or remove it for a new one";
    return std::nullopt;
  }
  // 512 bytes leave room for the longest token, 256 characters, and its line end.
  const auto text = read_all(*file, path, 512, error);
  if (!text) return std::nullopt;
  // The line end written with the token, or left by an editor, is taken off; a leading space stays
  // and fails the check below.
  std::string token = *text;
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (!plausible_token(token)) {
    *error = path + " holds no token (16 to 256 letters, digits, - or _): remove it, and the next start makes one";
    return std::nullopt;
  }
  return token;
}
