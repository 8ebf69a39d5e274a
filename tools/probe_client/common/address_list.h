#pragma once

// A list of computers allowed in: addresses and prefixes, IPv4 and IPv6 ("127.0.0.1
// 192.168.1.0/24 ::1 fd00::/8"), as systemd's IPAddressAllow= takes them. An IPv4 address that
// comes as IPv4-mapped IPv6 counts as the IPv4 one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

struct address_prefix {
  bool v6 = false;
  uint8_t bytes[16] = {};
  int bits = 0;
};

// Every entry of `text`, split at spaces and commas, added to `out`; false with the entry that is
// neither an address nor address/bits.
bool parse_address_list(std::string_view text, std::vector<address_prefix>* out, std::string* error);

// Whether the peer `address` is in one of `list`'s prefixes.
bool address_listed(const sockaddr* address, const std::vector<address_prefix>& list);
