// The control server's client table and its TCP operations, seen from real loopback peers.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <pthread.h>

#include "TCP_API.h"
#include "net_loopback.h"
#include "settings.h"

namespace {

using frame = std::array<uint8_t, settings_frame_bytes>;

std::string progress_lines() {
  std::string text = "start add client function\n";
  for (int k = 0; k < 14; ++k) text += "i loop " + std::to_string(k) + " on 14\n";
  return text;
}

// A listening control server on a kernel-chosen port with its table. Registered sockets are closed
// directly at the end, so a test may leave its entries in any state (close_TCP_server may exit).
struct control_server {
  SOCKET sock = -1;
  client table{};
  uint16_t port = 0;
  Settings settings{};

  explicit control_server(int capacity) {
    Settings_init(&settings);
    testing::internal::CaptureStdout();
    const int result = init_TCP_server(&sock, 0, &table, capacity);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    port = local_port(sock);
  }
  ~control_server() {
    for (uint32_t i = 0; i < table.NbClient && table.sock_client; ++i) close(table.sock_client[i]);
    close(sock);
    clear_struct_client(&table);
  }
  // Connects a control client, registers it and reads its greeting; the client's descriptor.
  int join() {
    const int fd = connect_to(port);
    testing::internal::CaptureStdout();
    add_client(&table, &settings, sock);
    testing::internal::GetCapturedStdout();
    frame greeting{};
    EXPECT_TRUE(read_exact(fd, greeting.data(), greeting.size()));
    return fd;
  }
  SOCKET entry(uint32_t position) { return table.sock_client[position]; }
};

// Counts broken-pipe signals instead of dying of them, so a test can prove that none came.
struct sigpipe_counter {
  static inline std::atomic<int> count{0};
  struct sigaction previous {};
  sigpipe_counter() {
    count = 0;
    struct sigaction counting {};
    counting.sa_handler = [](int) { count += 1; };
    sigaction(SIGPIPE, &counting, &previous);
  }
  ~sigpipe_counter() { sigaction(SIGPIPE, &previous, nullptr); }
};

// ---- The table itself ----

// A table filled by hand with descriptors of /dev/null named A, B, C, so that removals can be
// followed entry by entry and closed descriptors seen.
struct hand_table {
  client table{};
  std::vector<int> fds;
  explicit hand_table(uint32_t entries, uint32_t capacity) {
    init_struct_client(&table, capacity);
    for (uint32_t i = 0; i < entries; ++i) {
      fds.push_back(open("/dev/null", O_RDONLY));
      table.sock_client[i] = fds.back();
      table.sin_client[i].sin_port = htons(static_cast<uint16_t>(1000 + i));  // marks the entry
      table.id_client[i] = i;
    }
    table.NbClient = entries;
  }
  ~hand_table() {
    for (int fd : fds)
      if (is_open(fd)) close(fd);
    clear_struct_client(&table);
  }
  // The names of the registered entries in position order, "A" for the first one filled in.
  std::string names() {
    std::string text;
    for (uint32_t i = 0; i < table.NbClient; ++i) {
      const int index = ntohs(table.sin_client[i].sin_port) - 1000;
      EXPECT_EQ(table.sock_client[i], fds[index]) << "socket and address moved apart";
      EXPECT_EQ(table.id_client[i], i) << "identifier is not the position";
      text += static_cast<char>('A' + index);
    }
    return text;
  }
};

TEST(ClientTable, RemovalClosesTheGapAndTheRemovedSocket) {
  struct row {
    const char* name;
    uint32_t entries;
    uint32_t position;
    const char* left;
    int closed;  // index of the entry whose descriptor is closed, -1 for none
  };
  const row rows[] = {
      {"middle of three", 3, 1, "AC", 1}, {"first of three", 3, 0, "BC", 0}, {"last of three", 3, 2, "AB", 2},
      {"single, position 0", 1, 0, "", 0}, {"single, position 1", 1, 1, "", 0},
      {"empty table", 0, 0, "", -1},      {"beyond the entries", 2, 2, "AB", -1},
  };
  for (const row& r : rows) {
    hand_table t(r.entries, 3);
    clear_client(&t.table, r.position);
    EXPECT_EQ(t.names(), r.left) << r.name;
    for (uint32_t i = 0; i < r.entries; ++i)
      EXPECT_EQ(is_open(t.fds[i]), static_cast<int>(i) != r.closed) << r.name << ", entry " << i;
  }
}

TEST(ClientTable, CreationZeroFillsAndReleaseTwiceIsHarmless) {
  client table{};
  init_struct_client(&table, 4);
  EXPECT_EQ(table.Nmax, 4u);
  EXPECT_EQ(table.NbClient, 0u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(table.sock_client[i], 0);
    EXPECT_EQ(table.id_client[i], 0u);
    EXPECT_EQ(table.sin_client[i].sin_port, 0);
  }
  table.NbClient = 2;
  clear_struct_client(&table);
  clear_struct_client(&table);
  EXPECT_EQ(table.sock_client, nullptr);
  EXPECT_EQ(table.sin_client, nullptr);
  EXPECT_EQ(table.id_client, nullptr);
  EXPECT_EQ(table.Nmax, 4u);
  EXPECT_EQ(table.NbClient, 2u);
}

// ---- Creating the server ----

TEST(InitTcpServer, BusyPortGivesBindErrorWithoutLineEndAndNoTable) {
  control_server first(1);
  SOCKET sock = -1;
  client table{};
  testing::internal::CaptureStdout();
  const int result = init_TCP_server(&sock, first.port, &table, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error using bind()");
  EXPECT_EQ(result, 3);
  EXPECT_EQ(table.Nmax, 0u);
  EXPECT_EQ(table.sock_client, nullptr);
  close(sock);
  // The first server still serves.
  const int fd = first.join();
  EXPECT_EQ(first.table.NbClient, 1u);
  close(fd);
}

TEST(InitTcpServer, ListensOnThePortInNetworkOrderAndCreatesTheTable) {
  const uint16_t port = free_port();
  SOCKET sock = -1;
  client table{};
  testing::internal::CaptureStdout();
  ASSERT_EQ(init_TCP_server(&sock, port, &table, 2), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(local_port(sock), port);  // a port left in host order would land elsewhere
  EXPECT_EQ(table.Nmax, 2u);
  EXPECT_NE(table.sock_client, nullptr);
  const int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  close(fd);
  close(sock);
  clear_struct_client(&table);
}

TEST(InitTcp, SocketCreationFailureGivesResult1WithoutLineEnd) {
  struct row {
    const char* name;
    int (*init)(SOCKET*, client*);
  };
  const row rows[] = {
      {"init_TCP_server", [](SOCKET* s, client* t) { return init_TCP_server(s, 0, t, 1); }},
      {"init_TCP_server_simple",
       [](SOCKET* s, client*) {
         SOCKET peer = -1;
         SOCKADDR_IN address{};
         return init_TCP_server_simple(s, &peer, &address, 0);
       }},
      {"init_TCP_client", [](SOCKET* s, client*) { return init_TCP_client(s, "127.0.0.1", 7538); }},
  };
  for (const row& r : rows) {
    SOCKET sock = 0;
    client table{};
    int result = 0;
    testing::internal::CaptureStdout();
    without_descriptors([&] { result = r.init(&sock, &table); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error using socket()") << r.name;
    EXPECT_EQ(result, 1) << r.name;
    EXPECT_EQ(sock, -1) << r.name;
    EXPECT_EQ(table.sock_client, nullptr) << r.name;
  }
}

// ---- Registering a client ----

TEST(AddClient, NewClientSeesTheGreetingOfTheDefaults) {
  control_server server(1);
  const int fd = connect_to(server.port);
  testing::internal::CaptureStdout();
  add_client(&server.table, &server.settings, server.sock);
  const std::string console = testing::internal::GetCapturedStdout();

  const frame expected = {0, 0, 1, 1, 2, 16, 3, 1, 4, 64, 5, 4, 6, 0, 7, 0, 8, 0, 9, 60, 10, 50, 11, 50, 12, 0, 13, 0};
  frame greeting{};
  ASSERT_TRUE(read_exact(fd, greeting.data(), greeting.size()));
  EXPECT_EQ(greeting, expected);
  EXPECT_TRUE(stays_quiet(fd)) << "more than 28 bytes";

  const SOCKET registered = server.entry(0);
  EXPECT_EQ(console, progress_lines() + "send settings via tcp\n" + "Client number 1 on 1, connected on socket = " +
                         std::to_string(registered) + "\n" + "send_TCP_server function, target = 0\n" +
                         "settings sent\n");
  EXPECT_EQ(server.table.NbClient, 1u);
  EXPECT_EQ(server.table.id_client[0], 0u);
  EXPECT_EQ(ntohs(server.table.sin_client[0].sin_port), local_port(fd));
  close(fd);
}

TEST(AddClient, GreetingCarriesTheRecordAsItStands) {
  control_server server(1);
  Settings_edit(&server.settings, start, 1);
  Settings_edit(&server.settings, angle, 200);  // a value byte above 127 travels unsigned
  server.settings.data[na] = 9;
  const int fd = connect_to(server.port);
  testing::internal::CaptureStdout();
  add_client(&server.table, &server.settings, server.sock);
  testing::internal::GetCapturedStdout();
  frame greeting{};
  ASSERT_TRUE(read_exact(fd, greeting.data(), greeting.size()));
  EXPECT_EQ(greeting[1], 9);
  EXPECT_EQ(greeting[19], 200);
  EXPECT_EQ(greeting[26], 13);
  EXPECT_EQ(greeting[27], 1);
  close(fd);
}

// The client before may still change the record after the acceptor began waiting for the next:
// the greeting carries what is in force when the client is greeted, not what was when the wait began.
TEST(AddClient, GreetingCarriesWhatChangedWhileItWaited) {
  control_server server(1);
  testing::internal::CaptureStdout();
  std::thread acceptor([&] { add_client(&server.table, &server.settings, server.sock); });
  usleep(100000);  // waiting in accept
  Settings_edit(&server.settings, angle, 77);
  const int fd = connect_to(server.port);
  acceptor.join();
  testing::internal::GetCapturedStdout();
  frame greeting{};
  ASSERT_TRUE(read_exact(fd, greeting.data(), greeting.size()));
  EXPECT_EQ(greeting[2 * angle + 1], 77);
  close(fd);
}

TEST(AddClient, FullTableRefusesAtOnceAndLeavesTheWaitingClient) {
  control_server server(1);
  const int first = server.join();
  const int second = connect_to(server.port);  // waits in the backlog
  const SOCKET registered = server.entry(0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(add_client(&server.table, &server.settings, server.sock));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), progress_lines() + "too many clients\n");
  EXPECT_EQ(server.table.NbClient, 1u);
  EXPECT_EQ(server.entry(0), registered);
  EXPECT_TRUE(stays_quiet(second)) << "the waiting client was greeted";
  close(first);
  close(second);
}

// The acceptor once compared the count before and after the call: a client that left while the call
// began, replaced by a newcomer, left the count as it was and the newcomer was never served.
TEST(AddClient, SaysItRegisteredEvenWhenTheCountLooksUnchanged) {
  control_server server(1);
  const int first = server.join();
  const uint32_t before = count_client(&server.table);
  clear_client(&server.table, 0);
  const int second = connect_to(server.port);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(add_client(&server.table, &server.settings, server.sock));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_client(&server.table), before);
  frame greeting{};
  EXPECT_TRUE(read_exact(second, greeting.data(), greeting.size()));
  close(first);
  close(second);
}

TEST(AddClient, ClientAfterRemovalTakesPositionZero) {
  control_server server(1);
  const int first = server.join();
  const SOCKET first_entry = server.entry(0);
  clear_client(&server.table, 0);
  EXPECT_FALSE(is_open(first_entry));
  EXPECT_TRUE(sees_end(first)) << "the removed client's connection stays open";
  const int second = server.join();
  EXPECT_EQ(server.table.NbClient, 1u);
  EXPECT_EQ(server.table.id_client[0], 0u);
  EXPECT_EQ(ntohs(server.table.sin_client[0].sin_port), local_port(second));
  close(first);
  close(second);
}

// ---- Sending ----

// How the connection of the only entry has failed before the send.
enum class failure { peer_reset, reset_seen, write_side_shut };

struct send_failure_case {
  const char* name;
  failure how;
  int target;
};

void PrintTo(const send_failure_case& c, std::ostream* os) { *os << c.name; }

class SendToFailedClient : public testing::TestWithParam<send_failure_case> {};

TEST_P(SendToFailedClient, RemovesTheEntryWithoutSignal) {
  const send_failure_case& c = GetParam();
  control_server server(1);
  const int fd = server.join();
  const SOCKET entry = server.entry(0);
  if (c.how == failure::write_side_shut) {
    shutdown(entry, SHUT_WR);  // the next send meets a broken pipe
  } else {
    reset_close(fd);
    ASSERT_TRUE(wait_readable(entry));
    if (c.how == failure::reset_seen) {  // the reset is reported once; later sends meet a broken pipe
      uint8_t byte;
      recv(entry, &byte, 1, MSG_DONTWAIT);
    }
  }
  sigpipe_counter pipes;
  const uint8_t data[4] = {1, 2, 3, 4};
  testing::internal::CaptureStdout();
  const int result = send_TCP_server(&server.table, data, sizeof data, c.target);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "send_TCP_server function, target = " + std::to_string(c.target) + "\nClient 1 disconnected\n");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(server.table.NbClient, 0u);
  EXPECT_FALSE(is_open(entry));
  EXPECT_EQ(sigpipe_counter::count, 0);
  if (c.how == failure::write_side_shut) close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendToFailedClient,
    testing::Values(send_failure_case{"peer_reset", failure::peer_reset, 0},
                    send_failure_case{"reset_already_seen", failure::reset_seen, 0},
                    send_failure_case{"broken_pipe", failure::write_side_shut, 0},
                    send_failure_case{"broken_pipe_to_all", failure::write_side_shut, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendTcpServer, ToAllSendsToEveryEntryAndRemovesFailuresLastFirst) {
  control_server server(3);
  int fds[3];
  SOCKET entries[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = server.join();
    entries[i] = server.entry(i);
  }
  shutdown(entries[0], SHUT_WR);
  shutdown(entries[2], SHUT_WR);
  sigpipe_counter pipes;
  const uint8_t data[3] = {7, 8, 9};
  testing::internal::CaptureStdout();
  const int result = send_TCP_server(&server.table, data, sizeof data, -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "send_TCP_server function, target = -1\nClient 1 disconnected\nClient 3 disconnected\n");
  EXPECT_EQ(result, 1);
  // Removing the first entry before the third would have shifted the third out of reach.
  ASSERT_EQ(server.table.NbClient, 1u);
  EXPECT_EQ(server.entry(0), entries[1]);
  EXPECT_EQ(server.table.id_client[0], 0u);
  EXPECT_FALSE(is_open(entries[0]));
  EXPECT_FALSE(is_open(entries[2]));
  uint8_t got[3] = {};
  ASSERT_TRUE(read_exact(fds[1], got, sizeof got));
  EXPECT_EQ(got[2], 9);
  EXPECT_EQ(sigpipe_counter::count, 0);
  for (int fd : fds) close(fd);
}

TEST(SendTcpServer, ToAllOnEmptyTableSendsNothing) {
  control_server server(2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(send_TCP_server(&server.table, "x", 1, -1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "send_TCP_server function, target = -1\n");
}

TEST(SendTcpServer, Int16ValuesTravelLittleEndianWithoutProgressLine) {
  control_server server(1);
  const int fd = server.join();
  const int16_t values[2] = {0x0102, -2};
  testing::internal::CaptureStdout();
  EXPECT_EQ(send_int16_TCP_server(&server.table, values, 2, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  uint8_t got[4] = {};
  ASSERT_TRUE(read_exact(fd, got, sizeof got));
  EXPECT_EQ(got[0], 0x02);
  EXPECT_EQ(got[1], 0x01);
  EXPECT_EQ(got[2], 0xFE);
  EXPECT_EQ(got[3], 0xFF);
  close(fd);
}

// ---- Receiving ----

// Receives into a zeroed frame buffer with one byte of room beyond the frame, as the settings
// command thread does; the printed text in `console`.
struct received {
  int result;
  std::array<uint8_t, settings_frame_bytes + 1> buffer;
  std::string console;
};

received receive_frame(control_server& server, uint8_t fill = 0) {
  received r{};
  r.buffer.fill(fill);
  testing::internal::CaptureStdout();
  r.result = receive_TCP_server(&server.table, r.buffer.data(), settings_frame_bytes, 0);
  r.console = testing::internal::GetCapturedStdout();
  return r;
}

TEST(ReceiveTcpServer, ClosedPeerReportsAndLeavesTheTable) {
  control_server server(1);
  const int fd = server.join();
  close(fd);
  const received r = receive_frame(server);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.console, "tcp size = 0\nclient disconnected\n");
  EXPECT_EQ(server.table.NbClient, 1u);
}

TEST(ReceiveTcpServer, FortyWaitingBytesGiveTwentyEightThenTwelve) {
  control_server server(1);
  const int fd = server.join();
  uint8_t data[40];
  for (int i = 0; i < 40; ++i) data[i] = static_cast<uint8_t>(100 + i);
  ASSERT_TRUE(send_all(fd, data, sizeof data));
  ASSERT_TRUE(wait_queued(server.entry(0), 40));

  const received first = receive_frame(server);
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(first.console, "tcp size = 28\n");
  EXPECT_EQ(0, std::memcmp(first.buffer.data(), data, 28));
  EXPECT_EQ(first.buffer[28], 0) << "consumed a byte beyond the length";

  const received second = receive_frame(server, 0xAA);
  EXPECT_EQ(second.result, 0);
  EXPECT_EQ(second.console, "tcp size = 12\n");
  EXPECT_EQ(0, std::memcmp(second.buffer.data(), data + 28, 12));
  EXPECT_EQ(second.buffer[12], 0xAA) << "bytes beyond those read keep their contents";
  close(fd);
}

// The fault this guards against: a receive that takes one byte more than the frame puts the
// second of two back-to-back frames a byte out of step, its values read as IDs.
TEST(ReceiveTcpServer, BackToBackFramesAreAppliedAligned) {
  control_server server(1);
  const int fd = server.join();
  frame frames[2] = {{4, 20, 9, 45}, {4, 30, 10, 200, 13, 1}};
  ASSERT_TRUE(send_all(fd, frames, sizeof frames));
  ASSERT_TRUE(wait_queued(server.entry(0), 56));
  std::string warnings;
  for (const frame& sent : frames) {
    const received r = receive_frame(server);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(0, std::memcmp(r.buffer.data(), sent.data(), sent.size()));
    testing::internal::CaptureStdout();
    Settings_edit_from_TCP_buffer(&server.settings, r.buffer.data());
    warnings += testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(warnings.find("not editable"), std::string::npos) << warnings;
  EXPECT_EQ(Settings_get_value(server.settings, number_of_line), 30u);
  EXPECT_EQ(Settings_get_value(server.settings, angle), 45u);
  EXPECT_EQ(Settings_get_value(server.settings, tgc_start), 200u);
  EXPECT_EQ(Settings_get_value(server.settings, start), 1u);
  close(fd);
}

TEST(ReceiveTcpServer, ShortFrameAloneIsAppliedWithItsZeroFill) {
  control_server server(1);
  const int fd = server.join();
  const uint8_t piece[3] = {4, 20, 9};
  ASSERT_TRUE(send_all(fd, piece, sizeof piece));
  ASSERT_TRUE(wait_queued(server.entry(0), 3));
  const received r = receive_frame(server);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.console, "tcp size = 3\n");
  testing::internal::CaptureStdout();
  Settings_edit_from_TCP_buffer(&server.settings, r.buffer.data());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Settings_get_value(server.settings, number_of_line), 20u);
  EXPECT_EQ(Settings_get_value(server.settings, angle), 10u);  // the pair (9, 0) of the zero fill
  close(fd);
}

// A client's frame may reach us in more than one segment: the pieces are one frame, not a short
// frame followed by the start of the next.
TEST(ReceiveTcpServer, FrameInTwoPiecesIsReceivedWhole) {
  control_server server(1);
  const int fd = server.join();
  const int no_delay = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
  const frame sent = {9, 40, 4, 200};
  std::thread writer([&] {
    send_all(fd, sent.data(), 3);
    usleep(50000);
    send_all(fd, sent.data() + 3, sent.size() - 3);
  });
  ASSERT_TRUE(wait_queued(server.entry(0), 3));
  const received r = receive_frame(server);
  writer.join();
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.console, "tcp size = 28\n");
  EXPECT_EQ(0, std::memcmp(r.buffer.data(), sent.data(), sent.size()));
  close(fd);
}

struct short_frame_case {
  const char* name;
  bool peer_closes;     // the client ends the connection after its bytes
  bool waits_the_bound; // the receive waits frame_completion_wait for more
};

// What came is applied once nothing more can come: after the bound, or at once when the client
// has ended the connection.
TEST(ReceiveTcpServer, PieceThatStaysShortIsTakenAfterTheBound) {
  const short_frame_case cases[] = {
      {"the client stays", false, true},
      {"the client has closed", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control_server server(1);
    const int fd = server.join();
    const uint8_t piece[2] = {4, 20};
    ASSERT_TRUE(send_all(fd, piece, sizeof piece));
    if (c.peer_closes) shutdown(fd, SHUT_WR);
    ASSERT_TRUE(wait_queued(server.entry(0), 2));
    const auto began = std::chrono::steady_clock::now();
    const received r = receive_frame(server);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.console, "tcp size = 2\n");
    EXPECT_EQ(r.buffer[0], 4);
    EXPECT_EQ(r.buffer[1], 20);
    EXPECT_EQ(r.buffer[2], 0);
    if (c.waits_the_bound) {
      EXPECT_GE(took, frame_completion_wait);
    } else {
      EXPECT_LT(took, frame_completion_wait);
    }
    close(fd);
  }
}

TEST(ReceiveTcpServer, Int16FromClosedPeerRemovesTheEntry) {
  control_server server(1);
  const int fd = server.join();
  const SOCKET entry = server.entry(0);
  const int16_t sent[2] = {-300, 5};
  ASSERT_TRUE(send_all(fd, sent, sizeof sent));
  int16_t got[2] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(receive_int16_TCP_server(&server.table, got, 2, 0), 0);
  EXPECT_EQ(got[0], -300);
  EXPECT_EQ(got[1], 5);
  close(fd);
  EXPECT_EQ(receive_int16_TCP_server(&server.table, got, 2, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "client disconnected\n");
  EXPECT_EQ(server.table.NbClient, 0u);
  EXPECT_FALSE(is_open(entry));
}

// ---- Closing the server ----

TEST(CloseTcpServer, EndsEveryClientAndReleasesTheArrays) {
  control_server server(2);
  const int a = server.join();
  const int b = server.join();
  const SOCKET listening = server.sock;
  close_TCP_server(&server.sock, &server.table);
  EXPECT_TRUE(sees_end(a));
  EXPECT_TRUE(sees_end(b));
  EXPECT_FALSE(is_open(listening));
  EXPECT_EQ(server.table.sock_client, nullptr);
  EXPECT_EQ(server.table.NbClient, 2u);
  server.table.NbClient = 0;
  server.sock = -1;
  close(a);
  close(b);
}

// A control client that sends its last frame and closes without reading the reply resets the
// connection; the firmware's shutdown must still end in order.
TEST(CloseTcpServer, ClientThatResetItsConnectionIsClosedWithoutFailure) {
  control_server server(1);
  const int fd = server.join();
  const SOCKET entry = server.entry(0);
  testing::internal::CaptureStdout();
  send_TCP_server(&server.table, "unread", 6, 0);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(wait_queued(fd, 6));
  close(fd);  // unread bytes: the peer answers with a reset
  ASSERT_TRUE(wait_readable(entry));
  testing::internal::CaptureStderr();
  close_TCP_server(&server.sock, &server.table);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(is_open(entry));
  EXPECT_EQ(server.table.sock_client, nullptr);
  server.table.NbClient = 0;
  server.sock = -1;
}

// ---- Waiting for room (the acceptor's pause while the table is full) ----

TEST(WaitRoomClient, ReturnsWhenAnEntryIsRemoved) {
  hand_table t(1, 1);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    wait_room_client(&t.table);
    returned = true;
  });
  EXPECT_FALSE(returned) << "returned while the table was full";
  clear_client(&t.table, 0);
  waiter.join();
  EXPECT_TRUE(returned);
  wait_room_client(&t.table);  // room now: returns at once
  EXPECT_EQ(count_client(&t.table), 0u);
}

// The acceptor is cancelled at shutdown while it may wait here: the table's lock must be free after.
TEST(WaitRoomClient, CancelledWaitLeavesTheLockFree) {
  hand_table t(1, 1);
  pthread_t waiter;
  ASSERT_EQ(pthread_create(
                &waiter, nullptr,
                [](void* table) -> void* {
                  wait_room_client(static_cast<client*>(table));
                  return nullptr;
                },
                &t.table),
            0);
  usleep(50000);  // most often the waiter is inside the wait by now; either way it must end cancelled
  ASSERT_EQ(pthread_cancel(waiter), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(waiter, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  ASSERT_TRUE(t.table.lock.try_lock());
  t.table.lock.unlock();
  EXPECT_EQ(count_client(&t.table), 1u);
}

// The acceptor adds clients while a command thread receives from entry 0 and removes it when its
// client leaves, as the firmware runs them. Under the thread sanitizer this shows the table race-free.
TEST(ClientTable, AcceptorAndCommandThreadShareTheTable) {
  control_server server(1);
  constexpr int rounds = 5;
  std::atomic<bool> stop{false};
  std::atomic<int> removed{0};
  testing::internal::CaptureStdout();
  std::thread acceptor([&] {
    for (int i = 0; i < rounds; ++i) {
      wait_room_client(&server.table);
      add_client(&server.table, &server.settings, server.sock);
    }
  });
  std::thread command([&] {
    while (!stop) {
      if (count_client(&server.table) == 0) {
        usleep(1000);
        continue;
      }
      uint8_t buffer[settings_frame_bytes + 1] = {};
      if (receive_TCP_server(&server.table, buffer, settings_frame_bytes, 0) == 0) {
        send_TCP_server(&server.table, buffer, settings_frame_bytes, 0);
      } else {
        clear_client(&server.table, 0);
        removed += 1;
      }
    }
  });
  for (int i = 0; i < rounds; ++i) {
    const int fd = connect_to(server.port);
    frame greeting{};
    EXPECT_TRUE(read_exact(fd, greeting.data(), greeting.size())) << "round " << i;
    const frame command_frame = {13, 0};
    frame reply{};
    EXPECT_TRUE(send_all(fd, command_frame.data(), command_frame.size()));
    EXPECT_TRUE(read_exact(fd, reply.data(), reply.size())) << "round " << i;
    EXPECT_EQ(reply, command_frame);
    close(fd);
  }
  acceptor.join();
  while (removed < rounds) usleep(1000);
  stop = true;
  command.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_client(&server.table), 0u);
}

// ---- Single-peer endpoints ----

TEST(InitTcpClient, ConnectsOnlyToAListeningPeer) {
  control_server listening(1);
  struct row {
    const char* name;
    const char* address;
    uint16_t port;
    int result;
    const char* printed;
  };
  const row rows[] = {
      {"listening peer", "127.0.0.1", listening.port, 0, "Connected\n"},
      {"nobody listens", "127.0.0.1", free_port(), 2, "error using connect()"},
      {"not an address", "probe.local", listening.port, 2, "error using connect()"},
  };
  for (const row& r : rows) {
    SOCKET sock = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_TCP_client(&sock, r.address, r.port), r.result) << r.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << r.name;
    close(sock);
  }
}

// A connected pair on loopback: `ours` is the endpoint under test, `peer` the far end.
struct stream_pair {
  SOCKET ours = -1;
  int peer = -1;
  stream_pair() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_TCP_client(&ours, "127.0.0.1", local_port(listener)), 0);
    testing::internal::GetCapturedStdout();
    peer = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~stream_pair() {
    if (is_open(ours)) close(ours);
    if (peer >= 0) close(peer);
  }
};

TEST(SendTcpClient, SendsLengthPlusOneBytes) {
  stream_pair s;
  const char text[] = "abcd";
  EXPECT_EQ(send_TCP_client(&s.ours, text, 4), 5);
  char got[5] = {1, 1, 1, 1, 1};
  ASSERT_TRUE(read_exact(s.peer, got, 5));
  EXPECT_EQ(std::memcmp(got, "abcd\0", 5), 0);
  EXPECT_TRUE(stays_quiet(s.peer));
  const int16_t values[2] = {0x0A0B, -1};
  EXPECT_EQ(send_int16_TCP_client(&s.ours, values, 2), 4);
  uint8_t words[4] = {};
  ASSERT_TRUE(read_exact(s.peer, words, 4));
  EXPECT_EQ(words[0], 0x0B);
  EXPECT_EQ(words[3], 0xFF);
}

// Asked for 8 bytes when the peer sends 3 and closes: the 3 bytes, then "server closed".
TEST(ReceiveTcpClient, ShortDeliveryThenServerClosed) {
  struct row {
    const char* name;
    int (*receive)(SOCKET* sock, void* buffer, int bytes);
  };
  const row rows[] = {
      {"bytes", [](SOCKET* sock, void* buffer, int bytes) { return receive_TCP_client(sock, buffer, bytes); }},
      {"int16",
       [](SOCKET* sock, void* buffer, int bytes) {
         return receive_int16_TCP_client(sock, static_cast<int16_t*>(buffer), bytes / 2);
       }},
  };
  for (const row& r : rows) {
    stream_pair s;
    ASSERT_TRUE(send_all(s.peer, "xyz", 3));
    shutdown(s.peer, SHUT_WR);
    alignas(int16_t) char buffer[8] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.receive(&s.ours, buffer, 8), 0) << r.name;
    EXPECT_EQ(std::string(buffer, 3), "xyz") << r.name;
    EXPECT_EQ(r.receive(&s.ours, buffer, 8), 1) << r.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "server closed\n") << r.name;
  }
}

TEST(PeekTcpClient, AnnouncedSize) {
  struct row {
    const char* name;
    std::vector<uint8_t> sent;  // then the peer stays (or closes, when `close_after`)
    bool close_after;
    int width;
    int result;
    const char* printed;
  };
  const row rows[] = {
      {"1024 bytes announced", {0x00, 0x00, 0x01, 0x00}, false, 32, 1024, ""},
      {"count read big-endian", {0x00, 0x01, 0x00, 0x02, 0x55}, false, 32, 262152, ""},
      {"product wraps", {0x20, 0x00, 0x00, 0x00}, false, 32, INT32_MIN, ""},
      {"word not complete", {0x00, 0x01}, false, 32, 0, ""},
      {"peer closed", {}, true, 32, 0, "server closed\n"},
      {"width 16", {}, false, 16, 0, "peek_TCP_client not implemented yet for 16 bits longs data"},
  };
  for (const row& r : rows) {
    stream_pair s;
    if (!r.sent.empty()) {
      ASSERT_TRUE(send_all(s.peer, r.sent.data(), r.sent.size())) << r.name;
    }
    if (r.close_after) shutdown(s.peer, SHUT_WR);
    if (!r.sent.empty()) {
      ASSERT_TRUE(wait_queued(s.ours, static_cast<int>(r.sent.size()))) << r.name;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(peek_TCP_client(&s.ours, r.width), r.result) << r.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << r.name;
    EXPECT_EQ(queued_bytes(s.ours), static_cast<int>(r.sent.size())) << r.name << ": bytes were consumed";
  }
}

TEST(TcpServerSimple, AcceptsOneClientAndClosesInOrder) {
  const uint16_t port = free_port();
  SOCKET listening = -1, peer = -1;
  SOCKADDR_IN peer_address{};
  int result = -1;
  std::thread server([&] { result = init_TCP_server_simple(&listening, &peer, &peer_address, port); });
  const int fd = connect_to(port);
  server.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ntohs(peer_address.sin_port), local_port(fd));
  EXPECT_EQ(peer_address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(send_all(fd, "q", 1));
  char got = 0;
  EXPECT_EQ(receive_TCP_client(&peer, &got, 1), 0);
  EXPECT_EQ(got, 'q');
  close_TCP_server_simple(&listening, &peer);
  EXPECT_TRUE(sees_end(fd));
  EXPECT_FALSE(is_open(peer));
  EXPECT_FALSE(is_open(listening));
  close(fd);
}

TEST(TcpServerSimple, BusyPortGivesBindError) {
  control_server busy(1);
  SOCKET listening = -1, peer = -1;
  SOCKADDR_IN peer_address{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(init_TCP_server_simple(&listening, &peer, &peer_address, busy.port), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error using bind()");
  close(listening);
}

TEST(CloseTcpClient, EndsTheConnection) {
  stream_pair s;
  const SOCKET ours = s.ours;
  EXPECT_EQ(close_TCP_client(&s.ours), 0);
  EXPECT_TRUE(sees_end(s.peer));
  EXPECT_FALSE(is_open(ours));
}

// The scan thread closes its line streams with this at teardown, also those that never connected.
TEST(CloseTcpStream, ReportsFailuresAndGoesOn) {
  struct row {
    const char* name;
    bool connected;
    bool valid;
    std::string reported;
  };
  const row rows[] = {
      {"connected", true, true, ""},
      {"never connected", false, true, "shutdown server: " + errno_text(ENOTCONN) + "\n"},
      {"failed creation", false, false,
       "shutdown server: " + errno_text(EBADF) + "\nclose: " + errno_text(EBADF) + "\n"},
  };
  for (const row& r : rows) {
    stream_pair s;
    SOCKET sock = r.connected ? s.ours : (r.valid ? socket(AF_INET, SOCK_STREAM, 0) : -1);
    const SOCKET before = sock;
    testing::internal::CaptureStderr();
    close_TCP_stream(&sock);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.reported) << r.name;
    if (r.valid) {
      EXPECT_FALSE(is_open(before)) << r.name;
    }
    if (r.connected) {
      EXPECT_TRUE(sees_end(s.peer)) << r.name;
    }
  }
}

// ---- Line streams ----

// A listener whose accept queue is full drops every further handshake: a receiving computer that
// does not answer, on loopback.
struct silent_listener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int queued = -1;
  uint16_t port = 0;
  silent_listener() {
    const sockaddr_in address = loopback(0);
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    listen(fd, 0);
    port = local_port(fd);
    queued = connect_to(port);
  }
  ~silent_listener() {
    close(queued);
    close(fd);
  }
};

using steady = std::chrono::steady_clock;

// true once `after` has passed since the call that made it.
give_way_test give_way_after(std::chrono::milliseconds after) {
  const auto at = steady::now() + after;
  return [at] { return steady::now() >= at; };
}

// A connection that is made is reported, even when a stop has come meanwhile; only a handshake
// still under way gives way.
TEST(InitTcpStream, ConnectsAsTheClientDoesAndGivesWayDuringTheHandshake) {
  control_server listening(1);
  silent_listener silent;
  struct row {
    const char* name;
    uint16_t port;
    std::chrono::milliseconds stop_after;
    int result;
    const char* printed;
  };
  const row rows[] = {
      {"listening peer", listening.port, std::chrono::milliseconds(100), 0, "Connected\n"},
      {"listening peer, and the stop came before", listening.port, std::chrono::milliseconds(0), 0, "Connected\n"},
      {"nobody listens", free_port(), std::chrono::milliseconds(100), 2, "error using connect()"},
      {"no answer, and a stop comes", silent.port, std::chrono::milliseconds(100), 2, ""},
  };
  for (const row& r : rows) {
    SOCKET sock = -1;
    const auto began = steady::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_TCP_stream(&sock, "127.0.0.1", r.port, give_way_after(r.stop_after)), r.result) << r.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << r.name;
    EXPECT_LT(steady::now() - began, std::chrono::seconds(5)) << r.name;
    close(sock);
  }
}

// More than loopback buffers on both sides, so that a receiver that does not read leaves no room.
std::vector<uint8_t> numbered_bytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

TEST(SendTcpStream, WaitsForRoomUntilTheDeadlineOrAStopAndLosesNothingItTook) {
  struct row {
    const char* name;
    bool stop;  // the wait ends by a stop, else by its deadline
  };
  const auto soon = std::chrono::milliseconds(100);
  const std::vector<uint8_t> data = numbered_bytes(32u << 20);
  const row rows[] = {{"deadline", false}, {"stop", true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    stream_pair s;
    const auto began = steady::now();
    const ssize_t taken =
        r.stop ? send_TCP_stream(s.ours, data.data(), data.size(), std::nullopt, give_way_after(soon))
               : send_TCP_stream(s.ours, data.data(), data.size(), began + soon, nullptr);
    EXPECT_GE(steady::now() - began, soon);
    ASSERT_GT(taken, 0);
    ASSERT_LT(static_cast<size_t>(taken), data.size());
    shutdown(s.ours, SHUT_WR);
    std::vector<uint8_t> got(static_cast<size_t>(taken));
    ASSERT_TRUE(read_exact(s.peer, got.data(), got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_TRUE(sees_end(s.peer)) << "more went out than was counted";
  }
}

TEST(SendTcpStream, FailsWhenTheReceiverHasGone) {
  stream_pair s;
  reset_close(s.peer);
  s.peer = -1;
  const uint8_t byte = 1;
  ssize_t result = 0;
  // The first send may still meet the connection before the reset is seen.
  for (int attempt = 0; attempt < 2 && result >= 0; ++attempt) {
    usleep(10000);
    result = send_TCP_stream(s.ours, &byte, 1, steady::now(), nullptr);
  }
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << errno_text(errno);
}

// The rest of a frame queued at teardown past a send buffer that is full: the receiver reads
// every byte sent, that rest last, then the end of the stream (no reset).
TEST(QueueTcpStream, GoesPastAFullBufferAndArrivesBeforeTheEnd) {
  stream_pair s;
  const std::vector<uint8_t> data = numbered_bytes(32u << 20);
  const ssize_t taken = send_TCP_stream(s.ours, data.data(), data.size(), steady::now(), nullptr);
  ASSERT_GT(taken, 0);
  ASSERT_LT(static_cast<size_t>(taken), data.size()) << "the buffers took everything";
  const size_t rest = 100000;
  const ssize_t queued = queue_TCP_stream(s.ours, data.data() + taken, rest);
  // Past the system's maximum buffer only with CAP_NET_ADMIN, which the firmware has on the board.
  if (geteuid() == 0) {
    EXPECT_EQ(queued, static_cast<ssize_t>(rest));
  } else {
    EXPECT_GE(queued, 0);
  }
  const size_t sent = static_cast<size_t>(taken) + static_cast<size_t>(std::max<ssize_t>(queued, 0));
  close_TCP_stream(&s.ours);
  s.ours = -1;
  std::vector<uint8_t> got(sent);
  ASSERT_TRUE(read_exact(s.peer, got.data(), got.size()));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  EXPECT_TRUE(sees_end(s.peer)) << "the stream did not end normally after the queued rest";
}

// ---- Paths that end the process ----

TEST(TcpApiDeathTest, FailedAcceptEndsWithErrno) {
  struct row {
    const char* name;
    bool listening_socket_exists;
    int status;
  };
  const row rows[] = {{"no socket", false, EBADF}, {"socket that does not listen", true, EINVAL}};
  for (const row& r : rows) {
    client table{};
    init_struct_client(&table, 1);
    Settings settings{};
    const SOCKET sock = r.listening_socket_exists ? socket(AF_INET, SOCK_STREAM, 0) : -1;
    EXPECT_EXIT(add_client(&table, &settings, sock), testing::ExitedWithCode(r.status),
                "accept\\(\\): " + errno_text(r.status))
        << r.name;
    if (sock >= 0) close(sock);
  }
}

// In a death test's child: runs add_client with no descriptor to spare until a few retries have
// passed, then gives the usual limit back. Exit status 0 when it registered the waiting client.
// The helper thread starts before the limit falls: a sanitizer's checks may need descriptors.
void add_client_while_out_of_descriptors(control_server* server) {
  // Its progress lines go nowhere: capturing them would need a descriptor.
  const int nowhere = open("/dev/null", O_WRONLY);
  dup2(nowhere, STDOUT_FILENO);
  close(nowhere);
  std::atomic<bool> lowered{false};
  std::thread limit([&lowered] {
    rlimit usual{};
    getrlimit(RLIMIT_NOFILE, &usual);
    const int lowest_free = dup(0);
    close(lowest_free);
    const rlimit none{static_cast<rlim_t>(lowest_free), usual.rlim_max};
    setrlimit(RLIMIT_NOFILE, &none);
    lowered = true;
    std::this_thread::sleep_for(5 * accept_retry_pause);
    setrlimit(RLIMIT_NOFILE, &usual);
  });
  while (!lowered) std::this_thread::yield();
  const bool registered = add_client(&server->table, &server->settings, server->sock);
  limit.join();
  std::exit(registered && server->table.NbClient == 1 ? 0 : 1);
}

// Out of descriptors, accept is waited out: the report comes once however often accept is tried,
// and the waiting client is registered and greeted as soon as a descriptor is free again.
TEST(TcpApiDeathTest, AcceptWithoutDescriptorsWaitsForThem) {
  control_server server(1);
  const int fd = connect_to(server.port);
  EXPECT_EXIT(add_client_while_out_of_descriptors(&server), testing::ExitedWithCode(0),
              "^accept\\(\\): " + errno_text(EMFILE) + "\n$");
  frame greeting{};
  EXPECT_TRUE(read_exact(fd, greeting.data(), greeting.size())) << "not greeted once descriptors were back";
  close(fd);
}

void simple_server_with_one_descriptor() {
  leave_descriptors(1);
  SOCKET listening = -1;
  SOCKET peer = -1;
  SOCKADDR_IN address{};
  init_TCP_server_simple(&listening, &peer, &address, 0);
}

// The single-peer server ends the process when its one accept fails, out of descriptors too: the
// listening socket takes the last one and accept finds none.
TEST(TcpApiDeathTest, SimpleServerAcceptWithoutDescriptorsEndsWithErrno) {
  EXPECT_EXIT(simple_server_with_one_descriptor(), testing::ExitedWithCode(EMFILE),
              "accept\\(\\): " + errno_text(EMFILE));
}

TEST(TcpApiDeathTest, FailedShutdownOfAClientEndsWithStatus1) {
  // A registered entry that is not a socket: its shutdown fails.
  control_server server(1);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  server.table.sock_client[0] = pipe_fds[0];
  server.table.NbClient = 1;
  EXPECT_EXIT(close_TCP_server(&server.sock, &server.table), testing::ExitedWithCode(1),
              "shutdown server: " + errno_text(ENOTSOCK));
  close(pipe_fds[1]);
}

TEST(TcpApiDeathTest, SimpleServerWithUnconnectedPeerEndsWithStatus1) {
  SOCKET listening = socket(AF_INET, SOCK_STREAM, 0);
  SOCKET peer = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EXIT(close_TCP_server_simple(&listening, &peer), testing::ExitedWithCode(1),
              "shutdown server: " + errno_text(ENOTCONN));
  // The death happened in a child: here both are still ours to close.
  close(listening);
  close(peer);
}

TEST(TcpApiDeathTest, UnconnectedClientCloseEndsWithStatus1) {
  SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EXIT(close_TCP_client(&sock), testing::ExitedWithCode(1), "shutdown client: " + errno_text(ENOTCONN));
  close(sock);
}

// A send on a broken pipe reaches its report and exit status instead of dying of the signal.
TEST(TcpApiDeathTest, FailedClientSendEndsWithErrno) {
  stream_pair s;
  shutdown(s.ours, SHUT_WR);
  const char text[] = "abcd";
  EXPECT_EXIT(send_TCP_client(&s.ours, text, 4), testing::ExitedWithCode(EPIPE), "send\\(\\): " + errno_text(EPIPE));
  const int16_t values[1] = {1};
  EXPECT_EXIT(send_int16_TCP_client(&s.ours, values, 1), testing::ExitedWithCode(EPIPE),
              "send\\(\\): " + errno_text(EPIPE));
}

}  // namespace
