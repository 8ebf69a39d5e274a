/*
 * Opens and uses the TCP control connection to the firmware. control_connect hands out a session
 * that owns the socket; control_read_greeting must follow it, because the greeting lies first in
 * the stream and would otherwise be taken for a command's reply. control_command then sends a
 * frame and collects a reply of the same length. Both reads go through read_exact, which puts one
 * deadline on the whole frame. No state is kept outside the session.
 */
#include "link/control_session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/client_clock.h"

namespace {

// Waits for `events` on `fd`; false at the timeout. Ctrl-C does not cut the wait short: once a
// start has gone out, the receive loop must still run to send the stop.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  const auto since = steady::now();
  for (;;) {
    // The time left is worked out anew on each pass, so signals that interrupt poll cannot stretch
    // the wait. It is held at 0 because a negative timeout would make poll wait without limit.
    const int left = std::max(0, timeout_ms - elapsed_ms(since));
    const int ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

bool read_exact(int fd, uint8_t* buffer, size_t length, int timeout_ms) {
  size_t got = 0;
  const auto since = steady::now();
  while (got < length) {
    // Each wait gets what is left of one budget: with 10000 ms given and 4000 gone, the next lasts
    // at most 6000, so bytes that trickle in do not renew the deadline.
    if (!wait_fd(fd, POLLIN, std::max(0, timeout_ms - elapsed_ms(since)))) return false;
    const ssize_t n = recv(fd, buffer + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the peer closed the stream; a buffer filled in part then counts as a failure.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<control_session> control_connect(const std::string& host, int timeout_ms, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(probe_control_port);
  if (const int problem = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); problem != 0 || found == nullptr) {
    const char* why = problem == 0 ? "it has no IPv4 address"
                      : problem == EAI_SYSTEM ? std::strerror(errno)
                                              : gai_strerror(problem);
    *error = "cannot resolve host " + host + ": " + why;
    return std::nullopt;
  }
  control_session session{unique_fd(socket(AF_INET, SOCK_STREAM, 0)), host};
  const int fd = session.socket.get();
  // Non-blocking for the connect, so that timeout_ms bounds it rather than the system's own,
  // longer limit.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  int result = connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (result != 0 && errno == EINPROGRESS && wait_fd(fd, POLLOUT, timeout_ms)) {
    // Writable says that the attempt has ended, not how; SO_ERROR tells, with 0 for success.
    socklen_t length = sizeof result;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length);
  } else if (result != 0) {
    // An errno still at EINPROGRESS means that the wait ran out, so a timeout is reported instead.
    result = errno != EINPROGRESS ? errno : ETIMEDOUT;
  }
  if (result != 0) {
    *error = "cannot connect to " + host + ":" + port + ": " + std::strerror(result) + " (is the firmware running?)";
    return std::nullopt;
  }
  // Blocking again: sends may wait, and read_exact bounds its reads with poll.
  fcntl(fd, F_SETFL, 0);
  const int one = 1;
  // Frames are small; without this Nagle's algorithm could hold one back until earlier data is
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return session;
}

void control_keep_alive(const control_session& session) {
  const int fd = session.socket.get();
  // Probes after 2 s of silence, one a second, three unanswered ones end the connection; a
  // command that goes unacknowledged for 5 s ends it too.
  const int on = 1, idle_s = 2, interval_s = 1, probes = 3;
  // Keepalive probes go out on an idle connection, where 2 + 3 * 1 s shows a dead peer; data in
  // flight needs this limit of its own, given in milliseconds.
  const unsigned user_timeout_ms = 5000;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

std::string frame_text(const frame_bytes& frame) {
  std::string text;
  for (size_t k = 0; k < settings_size; ++k) {
    if (frame[2 * k] == 0 && frame[2 * k + 1] == 0) continue;
    text += "(" + std::to_string(frame[2 * k]) + ", " + std::to_string(frame[2 * k + 1]) + ") ";
  }
  return text.empty() ? "(nothing)" : text;
}

std::string greeting_problem(const std::string& host, const frame_bytes& greeting) {
  if (parse_greeting(greeting)) return "";
  return "the first 28 bytes from " + host + ":7538 are not a settings greeting: " + frame_text(greeting);
}

bool control_read_greeting(const control_session& session, probe_settings* settings, std::string* error) {
  frame_bytes greeting{};
  if (!read_exact(session.socket.get(), greeting.data(), greeting.size(), reply_timeout_ms)) {
    *error = "no greeting from " + session.host + ":7538 within " + std::to_string(reply_timeout_ms / 1000) +
             " s: the firmware serves one control client at a time and another holds it, most likely a live view "
             "(probe_client view, or the probe's own page), unless the firmware is shutting down; shut the "
             "firmware down through the view: its page's "
             "\"Shut the firmware down\u2026\" or curl -X POST http://127.0.0.1:8080/api/end (on the address the "
             "view printed)";
    return false;
  }
  *error = greeting_problem(session.host, greeting);
  if (!error->empty()) return false;
  *settings = *parse_greeting(greeting);
  return true;
}

bool control_send(const control_session& session, const frame_bytes& frame) {
  // MSG_NOSIGNAL turns a broken connection into an error return; a SIGPIPE would by default end
  // the process. A frame sent in part is a failure too.
  return send(session.socket.get(), frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

in_addr control_peer(const control_session& session) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // A connection that is gone has no peer: no line is taken from anyone.
  if (getpeername(session.socket.get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) peer.sin_addr.s_addr = 0;
  return peer.sin_addr;
}

bool control_command(const control_session& session, const frame_bytes& frame, frame_bytes* reply,
                     std::string* error) {
  if (!control_send(session, frame)) {
    *error = std::string("cannot send the settings frame: ") + std::strerror(errno);
    return false;
  }
  if (!read_exact(session.socket.get(), reply->data(), reply->size(), reply_timeout_ms)) {
    *error = "no reply to the settings frame";
    return false;
  }
  return true;
}
