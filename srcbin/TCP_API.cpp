#include "TCP_API.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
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
  const int result = open_listening_socket(sock, port, capacity);
  if (result == 0) init_struct_client(table, static_cast<uint32_t>(capacity));
  return result;
}

bool add_client(client* table, const Settings* settings, SOCKET sock) {
  puts("start add client function");
  uint8_t frame[settings_frame_bytes];
  for (int k = 0; k < int{settings_size}; ++k) {
    printf("i loop %i on %i\n", k, static_cast<int>(settings_size));
    frame[2 * k] = static_cast<uint8_t>(k);
    frame[2 * k + 1] = settings->data[k].load();
  }
  if (table_full(table)) {
    puts("too many clients");
    return false;
  }
  // Only this thread adds entries, so the room seen above is still there after the wait.
  SOCKADDR_IN peer{};
  socklen_t peer_length = sizeof peer;
  const SOCKET new_sock = accept(sock, reinterpret_cast<sockaddr*>(&peer), &peer_length);
  if (new_sock == -1) {
    const int error = errno;  // the report may touch errno
    perror("accept()");
    exit(error);
  }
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
  if (entry.registered) seen = recv(entry.sock, buffer, static_cast<size_t>(length), MSG_PEEK);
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

void close_TCP_stream(SOCKET* sock) {
  if (shutdown(*sock, SHUT_RDWR) == -1) perror("shutdown server");
  if (close(*sock) == -1) perror("close");
}
