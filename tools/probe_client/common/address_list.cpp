/*
 * Turns a text of addresses into prefixes and tests a peer against them. parse_address_list cuts
 * the text into entries, parse_one reads each into raw bytes with a family and a bit count, and
 * address_listed brings the peer's socket address to the same form so that same_prefix can compare
 * the leading bits. An empty list matches no peer.
 */
#include "common/address_list.h"

#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

bool parse_one(std::string_view entry, address_prefix* p) {
  const size_t slash = entry.find('/');
  const std::string address(entry.substr(0, slash));
  if (inet_pton(AF_INET, address.c_str(), p->bytes) == 1) {
    p->v6 = false;
  } else if (inet_pton(AF_INET6, address.c_str(), p->bytes) == 1) {
    p->v6 = true;
  } else {
    return false;
  }
  const int most = p->v6 ? 128 : 32;
  p->bits = most;
  if (slash == std::string_view::npos) return true;
  const std::string_view bits = entry.substr(slash + 1);
  const auto [end, problem] = std::from_chars(bits.data(), bits.data() + bits.size(), p->bits);
  // The number must fill the rest of the entry: "/24x" stops early, "/" has no digits, and /33 is
  // too long for IPv4.
  return problem == std::errc() && end == bits.data() + bits.size() && !bits.empty() && p->bits >= 0 &&
         p->bits <= most;
}

bool same_prefix(const uint8_t* a, const uint8_t* b, int bits) {
  const int whole = bits / 8, rest = bits % 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  // Returning here also keeps a /128 from reading a[16], one past the end.
  if (rest == 0) return true;
  // For /20, whole is 2 and rest 4, so the mask 0xf0 compares the upper half of the third byte.
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool parse_address_list(std::string_view text, std::vector<address_prefix>* out, std::string* error) {
  while (!text.empty()) {
    const size_t end = text.find_first_of(" ,\t");
    const std::string_view entry = text.substr(0, end);
    if (!entry.empty()) {
      address_prefix p;
      // Entries read before a bad one stay in `out`.
      if (!parse_one(entry, &p)) {
        *error = "\"" + std::string(entry) + "\" is neither an address nor ADDRESS/BITS";
        return false;
      }
      out->push_back(p);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return true;
}

bool address_listed(const sockaddr* address, const std::vector<address_prefix>& list) {
  uint8_t bytes[16] = {};
  bool v6 = false;
  if (address->sa_family == AF_INET) {
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(in6)) {
      std::memcpy(bytes, in6->s6_addr + 12, 4);
    } else {
      std::memcpy(bytes, in6->s6_addr, 16);
      v6 = true;
    }
  } else {
    return false;
  }
  for (const address_prefix& p : list)
    if (p.v6 == v6 && same_prefix(bytes, p.bytes, p.bits)) return true;
  return false;
}
