#include "TCP_API.h"

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int open_bound_socket(SOCKET* sock, int type, uint16_t port, const char* socket_error) {
  *sock = socket(AF_INET, type, 0);
  if (*sock == -1) {
    printf("%s", socket_error);
    return 1;
  }
  const int on = 1;
  if (setsockopt(*sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) {
    printf("error using setsockopt()");
    return 2;
  }
  SOCKADDR_IN address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(*sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
    printf("error using bind()");
    return 3;
  }
  return 0;
}

namespace {

// What a full send buffer may hold beyond its size, and the system's accounting add to a frame's
// rest queued at teardown beyond twice its size.
constexpr uint64_t stream_queue_slack = 256 << 10;

// Steps shared by both TCP servers: result 0, or the failing step (1 to 4), printed without line end.
int open_listening_socket(SOCKET* sock, uint16_t port, int backlog) {
  const int result = open_bound_socket(sock, SOCK_STREAM, port, "error using socket()");
  if (result != 0) return result;
  if (listen(*sock, backlog) == -1) {
    printf("error using listen()");
    return 4;
  }
  return 0;
}

// Shuts a connection down and closes it; a failure ends the process with status 1.
void close_connection_or_exit(SOCKET sock, const char* shutdown_report) {
  if (shutdown(sock, SHUT_RDWR) == -1) {
    perror(shutdown_report);
    exit(1);
  }
  if (close(sock) == -1) {
    perror("close");
    exit(1);
  }
}

// Caller holds table->lock and passes a registered position. The socket is closed once the table
// is whole again: close is a cancellation point, and a thread cancelled in it leaves no half move.
void remove_entry_locked(client* table, uint32_t position) {
  if (table->NbClient == 1) position = 0;
  const SOCKET removed = table->sock_client[position];
  for (uint32_t i = position + 1; i < table->NbClient; ++i) {
    table->sock_client[i - 1] = table->sock_client[i];
    table->sin_client[i - 1] = table->sin_client[i];
    table->id_client[i - 1] = i - 1;
  }
  table->NbClient -= 1;
  table->room.notify_all();
  close(removed);
}

// Removes the entry at `position` after its send or receive failed, unless another thread has
// removed it meanwhile (its slot then holds another socket or nothing).
void remove_failed_entry(client* table, uint32_t position, SOCKET sock) {
  std::lock_guard<std::mutex> guard(table->lock);
  if (position < table->NbClient && table->sock_client[position] == sock) remove_entry_locked(table, position);
}

// A connection that failed on its way in (accept passes its network errors on), or a signal: the
// next connection may come at once.
bool retry_at_once(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// The process is out of descriptors or memory: they come back when something is closed or freed.
bool resource_error(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// Waits for the next connection that gets through. A shortage of descriptors or memory is reported
// once and waited out; any other failure ends the process with its error number.
SOCKET accept_connection(SOCKET sock, SOCKADDR_IN* peer) {
  bool short_of_resources = false;
  for (;;) {
    *peer = SOCKADDR_IN{};
    socklen_t peer_length = sizeof *peer;
    const SOCKET accepted = accept(sock, reinterpret_cast<sockaddr*>(peer), &peer_length);
    if (accepted != -1) return accepted;
    const int error = errno;  // the report may touch errno
    if (retry_at_once(error)) continue;
    if (!resource_error(error)) {
      perror("accept()");
      exit(error);
    }
    if (!short_of_resources) perror("accept()");
    short_of_resources = true;
    std::this_thread::sleep_for(accept_retry_pause);
  }
}

// Keepalive probes find a control client whose computer has vanished while the connection is
// idle, and the user timeout drops it when probes or replies go unacknowledged. Best effort: a
// system without one of them still serves.
void watch_control_connection(SOCKET sock) {
  const int on = 1;
  const int idle = control_keepalive_idle_s;
  const int interval = control_keepalive_interval_s;
  const int count = control_keepalive_count;
  const unsigned user_timeout = control_user_timeout_ms;
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// A frame that has come in part (`seen` of `length` bytes): waits, bounded, until the whole frame
// is there, the peer ends the connection or the bound passes. What is waiting then, as a peek
// counts it. Poll wakes at the low-water mark only, so the wait costs nothing while it lasts.
ssize_t wait_rest_of_frame(SOCKET sock, void* buffer, int length, ssize_t seen) {
  const int whole = length;
  const int one = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &whole, sizeof whole) == -1) return seen;
  pollfd p{sock, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + frame_completion_wait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(&p, 1, static_cast<int>(left.count())) != -1 || errno != EINTR) break;
  }
  setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  const ssize_t now_seen = recv(sock, buffer, static_cast<size_t>(length), MSG_PEEK | MSG_DONTWAIT);
  return now_seen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? seen : now_seen;
}

bool table_full(client* table) {
  std::lock_guard<std::mutex> guard(table->lock);
  return table->NbClient >= table->Nmax;
}

struct entry_view {
  bool registered;
  SOCKET sock;
  uint32_t id;
};

entry_view entry_at(client* table, int position) {
  std::lock_guard<std::mutex> guard(table->lock);
  if (position < 0 || static_cast<uint32_t>(position) >= table->NbClient) return {false, -1, 0};
  return {true, table->sock_client[position], table->id_client[position]};
}

// Sends to the entries from `position` on, in order. An entry that failed is removed only after
// every later entry has had its send, so the failures come out last first and the positions of
// the earlier ones stay right. Each call remembers its own failure on the stack: no heap list.
bool send_from(client* table, const void* data, size_t bytes, int position) {
  const entry_view entry = entry_at(table, position);
  if (!entry.registered) return false;
  const bool failed = send(entry.sock, data, bytes, MSG_NOSIGNAL) < 0;
  if (failed) printf("Client %i disconnected\n", static_cast<int>(entry.id + 1));
  const bool later_failed = send_from(table, data, bytes, position + 1);
  if (failed) remove_failed_entry(table, entry.id, entry.sock);
  return failed || later_failed;
}

// Steps 2 and 3 of a server send, shared by the byte and the 16-bit forms.
int send_to_entries(client* table, const void* data, size_t bytes, int target) {
  if (target >= 0) {
    const entry_view entry = entry_at(table, target);
    if (!entry.registered) return 1;  // a stale slot may hold a descriptor reused elsewhere
    if (send(entry.sock, data, bytes, MSG_NOSIGNAL) >= 0) return 0;
    printf("Client %i disconnected\n", static_cast<int>(entry.id + 1));
    remove_failed_entry(table, entry.id, entry.sock);
    return 1;
  }
  return send_from(table, data, bytes, 0) ? 1 : 0;
}

}  // namespace

void init_struct_client(client* table, uint32_t capacity) {
  std::lock_guard<std::mutex> guard(table->lock);
  table->Nmax = capacity;
  table->NbClient = 0;
  table->sock_client = std::make_unique<SOCKET[]>(capacity);
  table->sin_client = std::make_unique<SOCKADDR_IN[]>(capacity);
  table->id_client = std::make_unique<uint32_t[]>(capacity);
}

void clear_struct_client(client* table) {
  std::lock_guard<std::mutex> guard(table->lock);
  table->sock_client.reset();
  table->sin_client.reset();
  table->id_client.reset();
}

void clear_client(client* table, uint32_t position) {
  std::lock_guard<std::mutex> guard(table->lock);
  if (table->NbClient == 0 || (table->NbClient > 1 && position >= table->NbClient)) return;
  remove_entry_locked(table, position);
}

void int_converter(int) {}

int init_TCP_server(SOCKET* sock, uint16_t port, client* table, int capacity) {
  const int result = open_listening_socket(sock, port, std::max(capacity, server_listen_backlog));
  if (result == 0) init_struct_client(table, static_cast<uint32_t>(capacity));
  return result;
}

bool add_client(client* table, const Settings* settings, SOCKET sock) {
  puts("start add client function");
  uint8_t frame[settings_frame_bytes];
  for (int k = 0; k < int{settings_size}; ++k) {
    printf("i loop %i on %i\n", k, static_cast<int>(settings_size));
    frame[2 * k] = static_cast<uint8_t>(k);
  }
  if (table_full(table)) {
    puts("too many clients");
    return false;
  }
  // Only this thread adds entries, so the room seen above is still there after the wait.
  SOCKADDR_IN peer{};
  const SOCKET new_sock = accept_connection(sock, &peer);
  watch_control_connection(new_sock);
  // The values as they are now: the client before this one may have changed them while this call
  // began, and a greeting must carry what is in force when the client is greeted.
  for (int k = 0; k < int{settings_size}; ++k) frame[2 * k + 1] = settings->data[k].load();
  uint32_t number = 0;
  uint32_t capacity = 0;
  {
    std::lock_guard<std::mutex> guard(table->lock);
    const uint32_t position = table->NbClient;
    table->sin_client[position] = peer;
    table->sock_client[position] = new_sock;
    table->id_client[position] = position;
    table->NbClient = number = position + 1;
    capacity = table->Nmax;
  }
  puts("send settings via tcp");
  printf("Client number %i on %i, connected on socket = %i\n", static_cast<int>(number),
         static_cast<int>(capacity), new_sock);
  send_TCP_server(table, frame, settings_frame_bytes, static_cast<int>(number) - 1);
  puts("settings sent");
  return true;
}

int send_TCP_server(client* table, const void* data, int length, int target) {
  printf("send_TCP_server function, target = %i\n", target);
  return send_to_entries(table, data, static_cast<size_t>(length), target);
}

int send_int16_TCP_server(client* table, const int16_t* data, int count, int target) {
  return send_to_entries(table, data, static_cast<size_t>(count) * 2, target);
}

int receive_TCP_server(client* table, void* buffer, int length, int position) {
  const entry_view entry = entry_at(table, position);
  ssize_t seen = -1;
  if (entry.registered) {
    seen = recv(entry.sock, buffer, static_cast<size_t>(length), MSG_PEEK);
    // A client's frame may come in more than one segment.
    if (seen > 0 && seen < length) seen = wait_rest_of_frame(entry.sock, buffer, length, seen);
  }
  printf("tcp size = %i\n", static_cast<int>(seen));
  if (seen <= 0) {
    puts("client disconnected");
    return 1;
  }
  recv(entry.sock, buffer, static_cast<size_t>(seen), MSG_WAITALL);
  return 0;
}

int receive_int16_TCP_server(client* table, int16_t* data, int count, int position) {
  const entry_view entry = entry_at(table, position);
  if (!entry.registered) return 0;
  if (recv(entry.sock, data, static_cast<size_t>(count) * 2, MSG_WAITALL) != 0) return 0;
  puts("client disconnected");
  remove_failed_entry(table, entry.id, entry.sock);
  return 1;
}

void close_TCP_server(SOCKET* sock, client* table) {
  {
    std::lock_guard<std::mutex> guard(table->lock);
    for (uint32_t i = 0; i < table->NbClient; ++i) {
      const SOCKET sock_client = table->sock_client[i];
      // A client that reset its connection, for instance by closing with our last reply unread,
      // has nothing left to shut down: that is no reason to end an orderly shutdown with status 1.
      if (shutdown(sock_client, SHUT_RDWR) == -1 && errno != ENOTCONN) {
        perror("shutdown server");
        exit(1);
      }
      if (close(sock_client) == -1) {
        perror("close");
        exit(1);
      }
    }
  }
  close(*sock);
  clear_struct_client(table);
}

uint32_t count_client(client* table) {
  std::lock_guard<std::mutex> guard(table->lock);
  return table->NbClient;
}

void wait_room_client(client* table) {
  std::unique_lock<std::mutex> guard(table->lock);
  table->room.wait(guard, [table] { return table->NbClient < table->Nmax; });
}

int init_TCP_server_simple(SOCKET* listen_sock, SOCKET* peer_sock, SOCKADDR_IN* peer_address, uint16_t port) {
  const int result = open_listening_socket(listen_sock, port, 1);
  if (result != 0) return result;
  socklen_t length = sizeof *peer_address;
  *peer_sock = accept(*listen_sock, reinterpret_cast<sockaddr*>(peer_address), &length);
  if (*peer_sock == -1) {
    const int error = errno;
    perror("accept()");
    exit(error);
  }
  return 0;
}

void close_TCP_server_simple(SOCKET* listen_sock, SOCKET* peer_sock) {
  close_connection_or_exit(*peer_sock, "shutdown server");
  close(*listen_sock);
}

int init_TCP_client(SOCKET* sock, const char* address, uint16_t port) {
  *sock = socket(AF_INET, SOCK_STREAM, 0);
  if (*sock == -1) {
    printf("error using socket()");
    return 1;
  }
  SOCKADDR_IN destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(port);
  destination.sin_addr.s_addr = inet_addr(address);
  if (connect(*sock, reinterpret_cast<sockaddr*>(&destination), sizeof destination) == -1) {
    printf("error using connect()");
    return 2;
  }
  puts("Connected");
  return 0;
}

int close_TCP_client(SOCKET* sock) {
  close_connection_or_exit(*sock, "shutdown client");
  return 0;
}

namespace {

// A peer that has gone gives an error result, not a broken-pipe signal, so "send()" is reported.
int send_or_exit(SOCKET sock, const void* data, size_t bytes, int flags) {
  const ssize_t sent = send(sock, data, bytes, flags | MSG_NOSIGNAL);
  if (sent < 0) {
    const int error = errno;
    perror("send()");
    exit(error);
  }
  return static_cast<int>(sent);
}

// 1 when the peer has closed the connection, else 0 (an error or a short count included).
int receive_or_closed(SOCKET sock, void* buffer, size_t bytes) {
  if (recv(sock, buffer, bytes, MSG_WAITALL) != 0) return 0;
  puts("server closed");
  return 1;
}

}  // namespace

int send_TCP_client(SOCKET* sock, const void* data, int length) {
  return send_or_exit(*sock, data, static_cast<size_t>(length) + 1, MSG_WAITALL);
}

int receive_TCP_client(SOCKET* sock, void* buffer, int size) {
  return receive_or_closed(*sock, buffer, static_cast<size_t>(size));
}

int peek_TCP_client(SOCKET* sock, int width) {
  if (width != 32) {
    printf("peek_TCP_client not implemented yet for %i bits longs data", width);
    return 0;
  }
  uint8_t word[4] = {};
  const ssize_t seen = recv(*sock, word, sizeof word, MSG_PEEK);
  if (seen == 0) puts("server closed");
  // A word not fully received announces nothing yet.
  if (seen < 4) return 0;
  const uint32_t count = (uint32_t{word[0]} << 24) | (uint32_t{word[1]} << 16) | (uint32_t{word[2]} << 8) | word[3];
  return static_cast<int32_t>(count * 4u);
}

int send_int16_TCP_client(SOCKET* sock, const int16_t* data, int count) {
  return send_or_exit(*sock, data, static_cast<size_t>(count) * 2, 0);
}

int receive_int16_TCP_client(SOCKET* sock, int16_t* data, int count) {
  return receive_or_closed(*sock, data, static_cast<size_t>(count) * 2);
}

namespace {

using steady = std::chrono::steady_clock;

// The next wait on a stream: one poll period, or less when the deadline comes sooner (0: it has
// passed).
int wait_slice_ms(std::optional<steady::time_point> deadline) {
  auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(stream_give_way_poll);
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady::now());
    slice = std::clamp(left, std::chrono::milliseconds{0}, slice);
  }
  return static_cast<int>(slice.count());
}

constexpr int connect_gave_way = -1;

// A connection attempt under way on a non-blocking socket: 0 once connected, the error that ended
// it, or connect_gave_way. Each wait for the handshake comes before the question, so a connection
// that is made while a stop comes is still had.
int wait_connected(SOCKET sock, const give_way_test& give_way) {
  const auto deadline = steady::now() + stream_connect_timeout;
  for (;;) {
    const int slice = wait_slice_ms(deadline);
    pollfd p{sock, POLLOUT, 0};
    if (poll(&p, 1, slice) > 0) {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == -1) return errno;
      return error;
    }
    if (slice == 0) return ETIMEDOUT;
    if (give_way && give_way()) return connect_gave_way;
  }
}

// What the system tells of a stream's receiver: whether an acknowledgement is owed, and how long
// ago the last one came (none when it does not say).
struct receiver_answers {
  bool owed = false;
  std::optional<std::chrono::milliseconds> silence;
};

receiver_answers answers_of(SOCKET sock) {
  tcp_info info{};
  socklen_t length = sizeof info;
  receiver_answers answers;
  if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_probes) + sizeof info.tcpi_probes) {
    return answers;
  }
  // A receiver with a shut window answers each window probe, and a live one acknowledges data
  // before it is sent again: either count goes back to 0 at once.
  answers.owed = info.tcpi_retransmits > 0 || info.tcpi_probes > 0;
  if (length >= offsetof(tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv)
    answers.silence = std::chrono::milliseconds(info.tcpi_last_ack_recv);
  return answers;
}

}  // namespace

int init_TCP_stream(SOCKET* sock, const char* address, uint16_t port, const give_way_test& give_way) {
  *sock = socket(AF_INET, SOCK_STREAM, 0);
  if (*sock == -1) {
    printf("error using socket()");
    return 1;
  }
  SOCKADDR_IN destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(port);
  destination.sin_addr.s_addr = inet_addr(address);
  // Connected without blocking, so that a stop need not wait for the handshake to end.
  const int flags = fcntl(*sock, F_GETFL);
  fcntl(*sock, F_SETFL, flags | O_NONBLOCK);
  int error = connect(*sock, reinterpret_cast<sockaddr*>(&destination), sizeof destination) == 0 ? 0 : errno;
  if (error == EINPROGRESS) error = wait_connected(*sock, give_way);
  fcntl(*sock, F_SETFL, flags);
  if (error == connect_gave_way) return 2;
  if (error != 0) {
    printf("error using connect()");
    return 2;
  }
  puts("Connected");
  return 0;
}

bool stream_vanished(SOCKET sock, stream_watch* watch) {
  const auto now = steady::now();
  const bool looked_lately = watch->last_look && now - *watch->last_look <= stream_look_gap;
  watch->last_look = now;
  const receiver_answers answers = answers_of(sock);
  if (!answers.owed) {
    watch->owed_since.reset();
    return false;
  }
  if (!watch->owed_since || !looked_lately) watch->owed_since = now;
  const auto owed_for = now - *watch->owed_since;
  const auto silence = answers.silence.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(owed_for));
  return owed_for >= stream_answer_grace && silence >= std::chrono::milliseconds(stream_silence_limit_ms);
}

ssize_t send_TCP_stream(SOCKET sock, const void* data, size_t bytes, std::optional<steady::time_point> deadline,
                        const give_way_test& give_way, stream_watch* watch) {
  const auto* from = static_cast<const uint8_t*>(data);
  size_t taken = 0;
  while (taken < bytes) {
    const ssize_t sent = send(sock, from + taken, bytes - taken, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      taken += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // No room: the receiver has not taken what went before, because it is slow, or gone.
    if (watch && stream_vanished(sock, watch)) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (give_way && give_way()) break;
    const int slice = wait_slice_ms(deadline);
    if (slice == 0) break;
    pollfd p{sock, POLLOUT, 0};
    poll(&p, 1, slice);
  }
  return static_cast<ssize_t>(taken);
}

ssize_t queue_TCP_stream(SOCKET sock, const void* data, size_t bytes) {
  int buffer = 0;
  socklen_t length = sizeof buffer;
  if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, &length) == 0 && buffer > 0) {
    // The buffer is full: what it holds is its size, give or take a segment. The system counts
    // it with its own overhead, and doubles the value it is given.
    const uint64_t room = uint64_t(buffer) + 2 * uint64_t{bytes} + stream_queue_slack;
    const int value = static_cast<int>(std::min<uint64_t>(room / 2 + 1, INT32_MAX / 2));
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &value, sizeof value) != 0) {
      setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
    }
  }
  const auto* from = static_cast<const uint8_t*>(data);
  size_t queued = 0;
  while (queued < bytes) {
    const ssize_t sent = send(sock, from + queued, bytes - queued, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      queued += static_cast<size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return -1;
    } else {
      break;
    }
  }
  return static_cast<ssize_t>(queued);
}

void close_TCP_stream(SOCKET* sock) {
  if (shutdown(*sock, SHUT_RDWR) == -1) perror("shutdown server");
  if (close(*sock) == -1) perror("close");
}
