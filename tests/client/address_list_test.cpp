// The allow lists (common/address_list.h) that --igtl-allow takes: which entries read, and which
// peers they take in, IPv4-mapped IPv6 counted as IPv4.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/address_list.h"

namespace {

// Checks allow lists in two steps: entry text is parsed into prefixes, then peers are matched
// against them. This helper builds the socket address for the matching half, zeroed first so that
// port and other unset fields are 0. Text that is neither IPv4 nor IPv6 fails the running test but
// still returns, with the family set to AF_INET6.
sockaddr_storage peer(const std::string& address) {
  sockaddr_storage s{};
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
  if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr), 1) << address;
    in6->sin6_family = AF_INET6;
  }
  return s;
}

TEST(AddressList, EntriesReadOrAreRefusedWithTheEntryNamed) {
  struct row {
    const char* text;
    bool reads;
    size_t entries;
  };
  // Empty text reads as a list of no entries, not an error; /33 and /129 are each one bit past the
  // address width.
  const row rows[] = {
      {"127.0.0.1", true, 1},          {"127.0.0.1 192.168.1.0/24", true, 2}, {"10.0.0.1,fd00::/8", true, 2},
      {"  ::1  ", true, 1},            {"", true, 0},                         {"0.0.0.0/0", true, 1},
      {"192.168.1.0/33", false, 0},    {"fd00::/129", false, 0},              {"192.168.1.0/", false, 0},
      {"192.168.1.0/2x", false, 0},    {"laptop.example", false, 0},          {"10.0.0.256", false, 0},
      {"10.0.0.1/24/8", false, 0},     {"localhost", false, 0},
  };
  for (const row& r : rows) {
    std::vector<address_prefix> list;
    std::string error;
    EXPECT_EQ(parse_address_list(r.text, &list, &error), r.reads) << r.text << ": " << error;
    if (r.reads) {
      EXPECT_EQ(list.size(), r.entries) << r.text;
    } else {
      EXPECT_NE(error.find("is neither an address nor ADDRESS/BITS"), std::string::npos) << r.text << ": " << error;
    }
  }
}

TEST(AddressList, APeerIsInWhenAPrefixTakesItIn) {
  std::vector<address_prefix> list;
  std::string error;
  ASSERT_TRUE(parse_address_list("127.0.0.1 192.168.1.0/24 10.64.0.0/10 fd00:1::/32", &list, &error)) << error;
  struct row {
    const char* peer;
    bool in;
  };
  const row rows[] = {
      {"127.0.0.1", true},        {"127.0.0.2", false},         {"192.168.1.0", true},
      {"192.168.1.255", true},    {"192.168.2.1", false},       {"10.64.0.1", true},
      {"10.127.255.255", true},   {"10.128.0.0", false},        {"10.63.255.255", false},
      {"::ffff:192.168.1.7", true}, {"::ffff:192.168.3.7", false}, {"fd00:1:ffff::1", true},
      {"fd00:2::1", false},       {"::1", false},
  };
  for (const row& r : rows) {
    const sockaddr_storage s = peer(r.peer);
    EXPECT_EQ(address_listed(reinterpret_cast<const sockaddr*>(&s), list), r.in) << r.peer;
  }
  std::vector<address_prefix> any;
  // Zero prefix bits leave nothing to compare, so an arbitrary IPv4 peer must match.
  ASSERT_TRUE(parse_address_list("0.0.0.0/0", &any, &error));
  const sockaddr_storage far = peer("203.0.113.9");
  EXPECT_TRUE(address_listed(reinterpret_cast<const sockaddr*>(&far), any));
}

}  // namespace
