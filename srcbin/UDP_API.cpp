/*
 * Opens and closes the UDP endpoints, and packs 12-bit samples into 16-bit words and back. The
 * servers bind through open_bound_socket and hand its failing step to the caller, whereas the
 * senders share open_sender, which ends the process when no socket can be had. init_UDP_server
 * blocks until a datagram arrives, which init_UDP_client provides by sending a burst of them. The
 * packing functions use no socket and work group by group on the caller's arrays.
 */
#include "UDP_API.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <unistd.h>

#include "build_config.h"

namespace {

// Creates a sender's socket and sets the family and port of its destination; the caller's record
// keeps whatever else it holds.
void open_sender(SOCKET* sock, SOCKADDR_IN* destination, uint16_t port) {
  *sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (*sock == -1) {
    const int error = errno;  // the report may touch errno
    perror("socket() client");
    exit(error);
  }
  destination->sin_family = AF_INET;
  destination->sin_port = htons(port);
}

// One arrival is enough for init_UDP_server to go on, so single losses in the burst do no harm.
constexpr int validation_datagrams = 20;

}  // namespace

int init_UDP_server(SOCKET* sock, SOCKADDR_IN* sender, socklen_t* sender_length, uint16_t port) {
  const int result = open_bound_socket(sock, SOCK_DGRAM, port, "error unsing socket()");
  if (result != 0) return result;
  puts("waiting for \"ok\" to validate server initialisation");
  char buffer[2];
  // The content is not compared with "ok": whatever datagram comes first ends the wait. The caller
  // sets *sender_length to the size of *sender beforehand, because recvfrom reads it as well as
  // writes it.
  if (recvfrom(*sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(sender), sender_length) == -1) {
    const int error = errno;
    perror("recvfrom()");
    exit(error);
  }
  return 0;
}

int init_UDP_server_no_validation(SOCKET* sock, SOCKADDR_IN*, uint16_t port) {
  const int result = open_bound_socket(sock, SOCK_DGRAM, port, "error using socket()");
  if (result != 0) return result;
  puts("UDP server ready");
  return 0;
}

// A datagram socket is never connected, so its shutdown fails and is only reported.
void close_UDP_server(SOCKET* sock) {
  if (shutdown(*sock, SHUT_RDWR) == -1) perror("shutdown client");
  if (close(*sock) == -1) perror("close");
}

void close_UDP_client(SOCKET* sock) { close_UDP_server(sock); }

void init_UDP_client(SOCKET* sock, SOCKADDR_IN* destination, socklen_t*, uint16_t port) {
  open_sender(sock, destination, port);
  destination->sin_addr.s_addr = inet_addr(UDP_client_address);
  constexpr char ok[2] = {'o', 'k'};
  for (int i = 0; i < validation_datagrams; ++i) {
    const ssize_t sent =
        sendto(*sock, ok, sizeof ok, 0, reinterpret_cast<const sockaddr*>(destination), sizeof *destination);
    // A failed send shows as -1 here and the loop goes on.
    printf("ret = %i\n", static_cast<int>(sent));
  }
}

void init_UDP_client2(SOCKET* sock, SOCKADDR_IN* destination, socklen_t*, uint16_t port) {
  open_sender(sock, destination, port);
  destination->sin_addr.s_addr = htonl(INADDR_ANY);
  puts("UDP client ready");
}

void init_UDP_client3(SOCKET* sock, SOCKADDR_IN* destination, uint16_t port) {
  open_sender(sock, destination, port);
  puts("UDP client ready");
}

namespace {

void warn_if_not_groups(uint32_t count) {
  if (count % 4 != 0) puts("Warning wrong size of raw data, must be a multiple of 4");
}

}  // namespace

// Sums wrap at 16 bits: a sample above 4095 spills into the neighbouring field, it is not masked.
void compress_data(const uint16_t* raw, uint16_t* packed, uint32_t count) {
  warn_if_not_groups(count);
  // An incomplete last group is left out: a count of 10 gives the warning, then 8 samples become 6
  // words.
  for (uint32_t g = 0; g < count / 4; ++g) {
    const uint16_t* s = raw + 4 * g;
    uint16_t* w = packed + 3 * g;
    // Samples 0x123, 0x456, 0x789, 0xABC become 0x1234, 0x5678, 0x9ABC; the casts drop the high
    // bits that the word before already holds.
    w[0] = static_cast<uint16_t>(s[0] * 16u + s[1] / 256u);
    w[1] = static_cast<uint16_t>(s[1] * 256u + s[2] / 16u);
    w[2] = static_cast<uint16_t>(s[2] * 4096u + s[3]);
  }
}

void extract_data(uint16_t* raw, uint16_t* packed, uint32_t count) {
  warn_if_not_groups(count);
  for (uint32_t g = 0; g < count / 4; ++g) {
    uint16_t* s = raw + 4 * g;
    uint16_t* w = packed + 3 * g;
    s[0] = static_cast<uint16_t>(w[0] / 16u);
    s[1] = static_cast<uint16_t>((w[0] % 16u) * 256u + w[1] / 256u);
    s[2] = static_cast<uint16_t>((w[1] % 256u) * 16u + w[2] / 4096u);
    s[3] = static_cast<uint16_t>(w[2] % 4096u);
    // Only now may the words be reduced, since the samples above need their high bits. 0x1234,
    // 0x5678, 0x9ABC end as 0x4, 0x78, 0xABC.
    w[0] = static_cast<uint16_t>(w[0] % 16u);
    w[1] = static_cast<uint16_t>(w[1] % 256u);
    w[2] = static_cast<uint16_t>(w[2] % 4096u);
  }
}
