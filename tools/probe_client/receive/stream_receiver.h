#pragma once

// One line stream of a scan, on port 7539 or 7540 of this computer: over TCP a listener and the
// connection the firmware makes to it when the scan starts, over UDP a bound socket. Frames are
// cut by the length the settings give them. Lines come only from the firmware's address (the
// one the control session talks to): a datagram from any other, or a connection from another or
// beyond the firmware's one, is counted as foreign and dropped (the connection closed), never
// handed on. The listener stays watched, so the firmware's connection is still taken after a
// stranger's.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "receive/client_sweep.h"
#include "common/unique_fd.h"

struct stream_port {
  bool tcp = false;
  in_addr firmware{};  // the only address lines are taken from
  unique_fd listener;  // TCP only
  unique_fd stream;    // the firmware's connection (TCP), or the bound socket (UDP)
  bool closed = false; // TCP: the firmware ended its stream
  frame_cutter cutter;
  uint64_t foreign = 0;
};

// Listens on (TCP) or binds (UDP) the port on every local address, for lines from `firmware`;
// nullopt with the reason.
std::optional<stream_port> stream_open(uint16_t port, bool tcp, size_t frame_size, in_addr firmware,
                                       std::string* error);

// The descriptors that have something to read for this port (-1 where none): the stream while it
// is open, and over TCP the listener.
int stream_data_fd(const stream_port& p);
int stream_listen_fd(const stream_port& p);

constexpr int stream_datagrams_per_read = 64;

// The firmware's connection, or a stranger's, closed and counted: `foreign(address)` hears of it.
template <typename Foreign>
void stream_accept(stream_port* p, Foreign foreign) {
  sockaddr_in from{};
  socklen_t length = sizeof from;
  unique_fd connection(accept4(p->listener.get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC));
  if (!connection) return;
  if (!p->stream && from.sin_family == AF_INET && from.sin_addr.s_addr == p->firmware.s_addr) {
    p->stream = std::move(connection);
    return;
  }
  ++p->foreign;
  foreign(from);
}

// Reads what arrived on the stream: calls frame(bytes) for each whole frame, wrong_size() for
// each datagram of another length, and foreign(address) for one from another address.
template <typename Frame, typename WrongSize, typename Foreign>
void stream_read(stream_port* p, std::vector<uint8_t>* chunk, Frame frame, WrongSize wrong_size, Foreign foreign) {
  if (p->tcp) {
    const ssize_t n = recv(p->stream.get(), chunk->data(), chunk->size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      p->closed = true;
      return;
    }
    cutter_feed(&p->cutter, chunk->data(), static_cast<size_t>(n), frame);
    return;
  }
  // A bounded number per call: a reader slower than the lines still gets back to its other work
  // (the page's requests, the state) between them; what waits stays in the socket's buffer.
  for (int k = 0; k < stream_datagrams_per_read; ++k) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(p->stream.get(), chunk->data(), chunk->size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != p->firmware.s_addr) {
      ++p->foreign;
      foreign(from);
    } else if (static_cast<size_t>(n) != p->cutter.frame_size) {
      wrong_size();
    } else {
      frame(chunk->data());
    }
  }
}
