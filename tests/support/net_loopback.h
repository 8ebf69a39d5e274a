#pragma once

// Loopback peers for the socket layer's unit tests. Every port comes from the kernel (port 0), so
// these tests run in parallel with each other and with a running firmware.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Generous: the suite also runs under sanitizers and qemu-arm. Only a failing test waits this long.
constexpr int peer_timeout_ms = 20000;
// How long a test listens for bytes that must not come. A slow machine can only make it pass.
constexpr int quiet_ms = 200;

inline uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port that was free a moment ago (the kernel's choice, released at once).
inline uint16_t free_port(int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const uint16_t port = local_port(fd);
  close(fd);
  return port;
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A TCP connection to 127.0.0.1:port, retried while nobody listens yet; -1 at the timeout.
inline int connect_to(uint16_t port, int timeout_ms = peer_timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    usleep(10000);
  }
  return -1;
}

inline bool wait_readable(int fd, int timeout_ms = peer_timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// Waits until at least `bytes` bytes are queued for reading on fd.
inline bool wait_queued(int fd, int bytes, int timeout_ms = peer_timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 5) {
    int queued = 0;
    ioctl(fd, FIONREAD, &queued);
    if (queued >= bytes) return true;
    usleep(5000);
  }
  return false;
}

inline int queued_bytes(int fd) {
  int queued = 0;
  ioctl(fd, FIONREAD, &queued);
  return queued;
}

// Exactly `length` bytes, or false on close or timeout.
inline bool read_exact(int fd, void* buffer, size_t length, int timeout_ms = peer_timeout_ms) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < length) {
    if (!wait_readable(fd, timeout_ms)) return false;
    const ssize_t n = recv(fd, out + got, length - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// True when nothing is readable for a short while.
inline bool stays_quiet(int fd) { return !wait_readable(fd, quiet_ms); }

// True when the peer has closed: a read gives end of stream (or a reset).
inline bool sees_end(int fd) {
  if (!wait_readable(fd)) return false;
  uint8_t byte;
  return recv(fd, &byte, 1, 0) <= 0;
}

inline bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Closes with a reset instead of an orderly end.
inline void reset_close(int fd) {
  const linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

// Sends everything, false on failure.
inline bool send_all(int fd, const void* data, size_t length) {
  return send(fd, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

inline std::string errno_text(int number) { return std::strerror(number); }

// Runs `call` while the process may open no new descriptor, so that a socket cannot be created.
template <typename Call>
void without_descriptors(Call call) {
  rlimit usual{};
  getrlimit(RLIMIT_NOFILE, &usual);
  const rlimit none{0, usual.rlim_max};
  setrlimit(RLIMIT_NOFILE, &none);
  call();
  setrlimit(RLIMIT_NOFILE, &usual);
}

// For a death test's child: from now on the process can open just `count` more descriptors. The
// usual limit comes back at exit, before the leak checker of a sanitizer build needs its own.
inline void leave_descriptors(int count) {
  static rlimit usual{};
  getrlimit(RLIMIT_NOFILE, &usual);
  atexit([] { setrlimit(RLIMIT_NOFILE, &usual); });
  const int lowest_free = dup(0);
  close(lowest_free);
  const rlimit few{static_cast<rlim_t>(lowest_free + count), usual.rlim_max};
  setrlimit(RLIMIT_NOFILE, &few);
}
