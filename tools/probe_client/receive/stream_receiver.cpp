/*
 * Opens the socket of one line stream and tells which of its descriptors to poll. A UDP socket
 * becomes the stream at once, while a TCP socket becomes the listener and the stream stays empty
 * until stream_accept fills it.
 */
#include "receive/stream_receiver.h"

#include <cstring>

#include <arpa/inet.h>

std::optional<stream_port> stream_open(uint16_t port, bool tcp, size_t frame_size, in_addr firmware,
                                       std::string* error) {
  stream_port p;
  p.tcp = tcp;
  p.firmware = firmware;
  p.cutter.frame_size = frame_size;
  // Non-blocking, so accept4 returns at once if a connection has vanished between poll and accept.
  unique_fd fd(socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Room for bursts while the terminal or the disk holds the receiver up.
  const int buffer = 8 << 20;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (tcp && listen(fd.get(), 8) != 0)) {
    *error = "cannot " + std::string(tcp ? "listen on TCP" : "bind UDP") + " port " + std::to_string(port) + ": " +
             std::strerror(errno) + " (is another receiver running?)";
    return std::nullopt;
  }
  (tcp ? p.listener : p.stream) = std::move(fd);
  return p;
}

// A TCP stream at its end stays readable, so polling it after closed is set would wake the loop
// without pause.
int stream_data_fd(const stream_port& p) { return p.stream && !p.closed ? p.stream.get() : -1; }

int stream_listen_fd(const stream_port& p) { return p.tcp ? p.listener.get() : -1; }
