#pragma once

// One line stream of a scan, on port 7539 or 7540 of this computer: over TCP a listener and the
// connection the firmware makes to it when the scan starts, over UDP a bound socket. Frames are
// cut by the length the settings give them.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "receive/client_sweep.h"
#include "common/unique_fd.h"

struct stream_port {
  bool tcp = false;
  unique_fd listener;  // TCP only
  unique_fd stream;    // the firmware's connection (TCP), or the bound socket (UDP)
  bool closed = false; // TCP: the firmware ended its stream
  frame_cutter cutter;
};

// Listens on (TCP) or binds (UDP) the port on every local address; nullopt with the reason.
std::optional<stream_port> stream_open(uint16_t port, bool tcp, size_t frame_size, std::string* error);

// The descriptor that has something to read for this port, or -1: the stream while it is open,
// the listener until the firmware has connected.
int stream_wait_fd(const stream_port& p);

constexpr int stream_datagrams_per_read = 64;

// Reads what arrived on `fd` (the one stream_wait_fd gave): takes the firmware's connection, or
// calls frame(bytes) for each whole frame and wrong_size() for each datagram of another length.
template <typename Frame, typename WrongSize>
void stream_read(stream_port* p, std::vector<uint8_t>* chunk, Frame frame, WrongSize wrong_size) {
  if (p->tcp && !p->stream) {
    p->stream.reset(accept(p->listener.get(), nullptr, nullptr));
    return;
  }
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
    const ssize_t n = recv(p->stream.get(), chunk->data(), chunk->size(), MSG_DONTWAIT);
    if (n < 0) return;
    if (static_cast<size_t>(n) != p->cutter.frame_size) wrong_size();
    else frame(chunk->data());
  }
}
