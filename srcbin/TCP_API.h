#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>

#include "settings.h"

using SOCKET = int32_t;
using SOCKADDR_IN = sockaddr_in;

// The control server's client table. Entries are named by position from 0; the client number shown
// on the console is the position plus one. Create it value-initialised (`client{}`).
struct client {
  uint32_t Nmax = 0;
  uint32_t NbClient = 0;
  std::unique_ptr<uint32_t[]> id_client;
  std::unique_ptr<SOCKET[]> sock_client;
  std::unique_ptr<SOCKADDR_IN[]> sin_client;
  // Held while an operation reads or changes the fields above, never across accept, recv or send.
  std::mutex lock;
  // Notified whenever an entry is removed, so the acceptor can wait for room without spinning.
  std::condition_variable room;
};

// What every thread of the firmware is given.
struct server_info {
  SOCKET sock;
  client* client_list;
  Settings* RP_settings;
};

// Clients wait in the kernel's queue until the table has room for them. A short queue drops the
// handshakes of a burst silently, and those clients wait for ever: SOMAXCONN, the system's maximum.
constexpr int server_listen_backlog = SOMAXCONN;
// A control client whose computer vanishes (asleep, unplugged: no FIN, no RST) is probed once it
// has been silent for the idle time, and dropped when nothing came back for the user timeout, so
// the next client is served. A live client answers every probe, however long it stays idle.
constexpr int control_keepalive_idle_s = 5;
constexpr int control_keepalive_interval_s = 2;
constexpr int control_keepalive_count = 5;
constexpr unsigned control_user_timeout_ms =
    1000u * (control_keepalive_idle_s + control_keepalive_interval_s * control_keepalive_count);
// How long the rest of a settings frame that came in pieces is waited for before what came is
// applied with its zero fill.
constexpr std::chrono::milliseconds frame_completion_wait{100};
// While the process is out of descriptors or memory, accept is tried again after this pause.
constexpr std::chrono::milliseconds accept_retry_pause{100};
// A receiving computer that owes an acknowledgement (of data, or of a window probe) and has sent
// none for this long has vanished: its stream fails. One that reads slowly, or not at all for a
// while, answers the system's window probes and keeps its stream.
constexpr unsigned stream_silence_limit_ms = 10000;
// A probe that has only just left cannot have its answer yet: what is owed counts once it has
// been owed at every look for this long.
constexpr std::chrono::milliseconds stream_answer_grace{500};
// Looks further apart than this do not show that something was owed all the time between them.
constexpr std::chrono::milliseconds stream_look_gap{1000};
// How long a connection to a receiving computer that does not answer is tried.
constexpr std::chrono::milliseconds stream_connect_timeout{10000};
// How often a wait on a line stream asks whether it must give way.
constexpr std::chrono::milliseconds stream_give_way_poll{50};

// Creates a socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to `port` on every local address, with
// SO_REUSEADDR. Result 0, or the failing step (socket 1, setsockopt 2, bind 3) after printing its call
// without line end; `socket_error` is the text for the first.
int open_bound_socket(SOCKET* sock, int type, uint16_t port, const char* socket_error);

// Multi-client server and its table.
void init_struct_client(client* table, uint32_t capacity);
void clear_struct_client(client* table);
// Removes the entry at a position, closing its socket, and wakes a thread waiting for room.
void clear_client(client* table, uint32_t position);
void int_converter(int value);
// Result 0, or the failing step: socket 1, setsockopt 2, bind 3, listen 4 (printed without line end).
int init_TCP_server(SOCKET* sock, uint16_t port, client* table, int capacity);
// True when it registered a client. Comparing counts around the call cannot tell: the entry seen
// before the wait may leave while it lasts, and the newcomer then leaves the count as it was. A
// connection that failed on its way in is skipped; while the process is out of descriptors or
// memory it waits for them, reporting that once. The greeting carries the values at the accept.
bool add_client(client* table, const Settings* settings, SOCKET sock);
// target >= 0: one position; target < 0: every entry. Result 1 when a send failed (entry removed).
int send_TCP_server(client* table, const void* data, int length, int target);
int send_int16_TCP_server(client* table, const int16_t* data, int count, int target);
// Consumes at most `length` bytes, so frames that arrive back to back stay aligned. When fewer have
// come, waits up to frame_completion_wait for the rest.
int receive_TCP_server(client* table, void* buffer, int length, int position);
int receive_int16_TCP_server(client* table, int16_t* data, int count, int position);
void close_TCP_server(SOCKET* sock, client* table);
// NbClient, read under the table's lock.
uint32_t count_client(client* table);
// Blocks until the table has room for one more entry (a cancellation point).
void wait_room_client(client* table);

// Single-peer endpoints.
int init_TCP_server_simple(SOCKET* listen_sock, SOCKET* peer_sock, SOCKADDR_IN* peer_address, uint16_t port);
void close_TCP_server_simple(SOCKET* listen_sock, SOCKET* peer_sock);
// Result 0 connected ("Connected"), 1 socket failed, 2 connect failed (printed without line end).
int init_TCP_client(SOCKET* sock, const char* address, uint16_t port);
int close_TCP_client(SOCKET* sock);
// Sends length + 1 bytes: the data must have room for them.
int send_TCP_client(SOCKET* sock, const void* data, int length);
int receive_TCP_client(SOCKET* sock, void* buffer, int size);
// The byte count that a big-endian 32-bit word count at the head of the stream announces.
int peek_TCP_client(SOCKET* sock, int width);
int send_int16_TCP_client(SOCKET* sock, const int16_t* data, int count);
int receive_int16_TCP_client(SOCKET* sock, int16_t* data, int count);
// Line streams to the receiving computer. `give_way` is asked while they wait: true ends the wait.
using give_way_test = std::function<bool()>;
// Connects as init_TCP_client does (same texts and results), trying for at most
// stream_connect_timeout. A wait cut short by `give_way` prints nothing; a connection made by then
// is reported as ever.
int init_TCP_stream(SOCKET* sock, const char* address, uint16_t port, const give_way_test& give_way);
// What a line stream's sender has seen of its receiver's answers, look by look.
struct stream_watch {
  std::optional<std::chrono::steady_clock::time_point> owed_since;  // owed at every look since
  std::optional<std::chrono::steady_clock::time_point> last_look;
};
// Looks at the stream: true once its receiver has vanished. It owes an acknowledgement (the
// system is retransmitting, or its window probe is unanswered), has owed it at every look for
// stream_answer_grace at least, and has sent nothing for stream_silence_limit_ms. The silence is
// the system's time since the last acknowledgement; where the system does not give it (qemu-user
// passes on only the first word of TCP_INFO), the time owed at every look, looks no further
// apart than stream_look_gap.
bool stream_vanished(SOCKET sock, stream_watch* watch);
// Sends what the connection takes of `bytes`, waiting for room until `deadline` (none: no bound)
// or until `give_way` says so. The count taken, or -1 when the connection has failed (errno set),
// or, with a `watch`, when the receiver has vanished (errno ETIMEDOUT).
ssize_t send_TCP_stream(SOCKET sock, const void* data, size_t bytes,
                        std::optional<std::chrono::steady_clock::time_point> deadline, const give_way_test& give_way,
                        stream_watch* watch = nullptr);
// Queues `bytes` behind what the stream holds, past its send buffer's bound, without waiting for
// the receiver: for the rest of a frame at teardown, so that it follows the frames before it. The
// bound is raised for them (beyond the system's maximum only with CAP_NET_ADMIN). The count
// queued: all of them when they fit, otherwise a part or none; -1 when the connection has failed.
ssize_t queue_TCP_stream(SOCKET sock, const void* data, size_t bytes);
// Shuts down and closes a line stream. A stream that never connected, or whose peer has gone, is
// reported on standard error ("shutdown server", "close") and the caller goes on.
void close_TCP_stream(SOCKET* sock);
