// UDP endpoints on loopback, and the 12-bit sample packing.

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "UDP_API.h"
#include "build_config.h"
#include "net_loopback.h"

namespace {

// A plain datagram socket bound to a kernel-chosen loopback port: the far end of a test.
struct udp_peer {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  udp_peer() {
    const sockaddr_in address = loopback(0);
    // Binding to port 0 makes the kernel pick a free port, so the number can be read back with
    // local_port only after this call.
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    port = local_port(fd);
  }
  ~udp_peer() { close(fd); }
  void send_to(uint16_t to, const void* data, size_t length) const {
    const sockaddr_in address = loopback(to);
    sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  // One datagram, or an empty vector after the timeout.
  std::vector<uint8_t> receive(int timeout_ms = peer_timeout_ms) const {
    // The buffer is larger than the largest possible UDP payload, so recv never cuts a datagram
    // short.
    std::vector<uint8_t> datagram(65536);
    if (!wait_readable(fd, timeout_ms)) return {};
    const ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
    // The vector shrinks to the received length. A failed recv gives an empty vector as well, so a
    // zero-length datagram, an error and a timeout all look alike to the caller.
    datagram.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return datagram;
  }
};

// init_UDP_server blocks until its first datagram: it runs on a thread while the test sends.
struct waiting_receiver {
  SOCKET sock = -1;
  SOCKADDR_IN sender{};
  socklen_t sender_length = sizeof(SOCKADDR_IN);
  // The test thread polls `done` while the worker runs, hence the atomics. `result` is stored
  // before `done`, so a reader that sees `done` as true also sees the final result. The plain
  // fields above may be read only after the thread is joined.
  std::atomic<int> result{-1};
  std::atomic<bool> done{false};
  std::thread thread;
  // The thread is started in the constructor body, when all the fields it writes to are already
  // initialised. The lambda keeps `this`, so the object must stay at its address until the join.
  explicit waiting_receiver(uint16_t port) {
    thread = std::thread([this, port] {
      result = init_UDP_server(&sock, &sender, &sender_length, port);
      done = true;
    });
  }
  ~waiting_receiver() {
    // feed or the test body may have joined already, and joining twice is an error. Destroying a
    // thread that is still joinable would end the whole process. The socket is closed after the
    // join because the worker writes `sock`.
    if (thread.joinable()) thread.join();
    close(sock);
  }
  // Sends `datagram` from `peer` until the receiver has taken one (it may not be bound yet).
  bool feed(const udp_peer& peer, const std::vector<uint8_t>& datagram, uint16_t port) {
    // The limit counts sleeps of 10 ms, not clock time. Datagrams sent to a port that is not bound
    // yet are lost, so one is sent on each turn until the receiver reports back.
    for (int waited = 0; waited <= peer_timeout_ms && !done; waited += 10) {
      peer.send_to(port, datagram.data(), datagram.size());
      usleep(10000);
    }
    // After the join the worker's writes to `sock`, `sender` and `sender_length` are visible to
    // the test.
    thread.join();
    return done;
  }
};

TEST(InitUdpServer, FirstDatagramWhateverItHoldsValidates) {
  struct row {
    const char* name;
    std::vector<uint8_t> datagram;
  };
  // The contents vary because any first datagram has to end the wait, not just "ok". The empty row
  // counts too: UDP delivers a zero-length datagram as a real one.
  const row rows[] = {
      {"one byte", {'o'}}, {"ok", {'o', 'k'}}, {"ten bytes", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, {"empty", {}}};
  for (const row& r : rows) {
    const uint16_t port = free_port(SOCK_DGRAM);
    udp_peer peer;
    // Capture has to start before the receiver exists, because its thread prints the waiting
    // message. feed joins that thread before the captured text is read.
    testing::internal::CaptureStdout();
    waiting_receiver receiver(port);
    ASSERT_TRUE(receiver.feed(peer, r.datagram, port)) << r.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "waiting for \"ok\" to validate server initialisation\n")
        << r.name;
    EXPECT_EQ(receiver.result, 0) << r.name;
    EXPECT_EQ(receiver.sender_length, sizeof(SOCKADDR_IN)) << r.name;
    // The recorded port is in network byte order and has to be converted before it is compared
    // with the peer's port.
    EXPECT_EQ(ntohs(receiver.sender.sin_port), peer.port) << r.name;
    EXPECT_EQ(receiver.sender.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << r.name;
  }
}

// The validation pair: the sender's "ok" datagrams to the build's fixed address reach the receiver.
TEST(UdpValidationPair, SenderValidatesTheReceiver) {
  if (std::string(UDP_client_address) != "127.0.0.1") GTEST_SKIP() << "the build sends to " << UDP_client_address;
  const uint16_t port = free_port(SOCK_DGRAM);
  testing::internal::CaptureStdout();
  waiting_receiver receiver(port);
  SOCKET sender = -1;
  // Each init_UDP_client call stores a socket in `sender`, so it is closed on every turn to keep
  // descriptors from piling up. Sending is repeated because the receiver may not be bound during
  // the first turns.
  for (int waited = 0; waited <= peer_timeout_ms && !receiver.done; waited += 10) {
    SOCKADDR_IN destination{};
    init_UDP_client(&sender, &destination, nullptr, port);
    close(sender);
    usleep(10000);
  }
  receiver.thread.join();
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(receiver.result, 0);
  EXPECT_EQ(receiver.sender.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // Two threads print into this capture and the number of turns varies, so the text is searched
  // rather than compared whole. The 2 is the byte count of "ok" sent without a terminator.
  EXPECT_NE(console.find("ret = 2\n"), std::string::npos);
}

TEST(InitUdpClient, SendsTwentyOkDatagrams) {
  if (std::string(UDP_client_address) != "127.0.0.1") GTEST_SKIP() << "the build sends to " << UDP_client_address;
  udp_peer peer;
  SOCKET sender = -1;
  SOCKADDR_IN destination{};
  testing::internal::CaptureStdout();
  init_UDP_client(&sender, &destination, nullptr, peer.port);
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "ret = 2\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  // The datagrams wait in the peer's socket buffer, which was bound before the client ran, so they
  // can be read after all the sends are over.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(peer.receive(), (std::vector<uint8_t>{'o', 'k'})) << "datagram " << i;
  // A wait of quiet_ms that brings nothing shows that no twenty-first datagram was sent.
  EXPECT_TRUE(peer.receive(quiet_ms).empty()) << "more than twenty";
  EXPECT_EQ(destination.sin_family, AF_INET);
  EXPECT_EQ(destination.sin_port, htons(peer.port));
  EXPECT_EQ(destination.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  close(sender);
}

TEST(InitUdpClient, DestinationFields) {
  const uint16_t port = 7539;  // only written into the record, never bound
  {
    SOCKET sock = -1;
    SOCKADDR_IN destination{};
    destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    testing::internal::CaptureStdout();
    init_UDP_client3(&sock, &destination, port);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "UDP client ready\n");
    EXPECT_EQ(destination.sin_family, AF_INET);
    // The bytes are checked as they lie in memory, which proves network order on any host: 7539 is
    // 0x1D73, so 0x1D comes first and 0x73 second.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&destination.sin_port)[0], 0x1D);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&destination.sin_port)[1], 0x73);
    EXPECT_EQ(destination.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << "the caller's address was overwritten";
    close(sock);
  }
  {
    SOCKET sock = -1;
    SOCKADDR_IN destination{};
    // Loopback is preset so that the check below shows a real change: init_UDP_client2 replaces it
    // with INADDR_ANY here, while init_UDP_client3 above keeps the caller's address.
    destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    testing::internal::CaptureStdout();
    init_UDP_client2(&sock, &destination, nullptr, 7540);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "UDP client ready\n");
    EXPECT_EQ(destination.sin_port, htons(7540));
    EXPECT_EQ(destination.sin_addr.s_addr, htonl(INADDR_ANY));
    close(sock);
  }
}

TEST(InitUdpClient3, LineFramesReachTheDestination) {
  udp_peer peer;
  SOCKET sock = -1;
  SOCKADDR_IN destination{};
  // The address must be filled in by the caller, since init_UDP_client3 sets the family and port
  // but leaves the address alone.
  destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  testing::internal::CaptureStdout();
  init_UDP_client3(&sock, &destination, peer.port);
  testing::internal::GetCapturedStdout();
  const uint8_t line[5] = {3, 10, 20, 30, 40};
  sendto(sock, line, sizeof line, 0, reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  EXPECT_EQ(peer.receive(), (std::vector<uint8_t>{3, 10, 20, 30, 40}));
  close(sock);
}

TEST(InitUdpServerNoValidation, ReadyAtOnceAndReceives) {
  const uint16_t port = free_port(SOCK_DGRAM);
  SOCKET sock = -1;
  testing::internal::CaptureStdout();
  // This can run on the test's own thread because the call returns without waiting for a datagram,
  // unlike init_UDP_server.
  ASSERT_EQ(init_UDP_server_no_validation(&sock, nullptr, port), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "UDP server ready\n");
  EXPECT_EQ(local_port(sock), port);
  udp_peer peer;
  peer.send_to(port, "hi", 2);
  ASSERT_TRUE(wait_readable(sock));
  // The buffer is larger than the two bytes sent, so a longer datagram would show up as a count
  // above 2.
  char got[4] = {};
  EXPECT_EQ(recv(sock, got, sizeof got, 0), 2);
  close(sock);
}

TEST(UdpReceivers, BusyPortGivesBindErrorWithoutLineEnd) {
  udp_peer busy;  // bound without SO_REUSEADDR, so the port cannot be shared
  {
    SOCKET sock = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_UDP_server_no_validation(&sock, nullptr, busy.port), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error using bind()");
    close(sock);
  }
  {
    SOCKET sock = -1;
    SOCKADDR_IN sender{};
    socklen_t length = sizeof sender;
    testing::internal::CaptureStdout();
    // No helper thread is needed here: the bind error, result 3, is returned before the function
    // gets to its blocking wait.
    EXPECT_EQ(init_UDP_server(&sock, &sender, &length, busy.port), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error using bind()");
    close(sock);
  }
}

TEST(UdpReceivers, SocketCreationFailureGivesResult1WithoutLineEnd) {
  // The start value is 0 rather than -1, so finding -1 afterwards proves that the function stored
  // the failed socket result.
  SOCKET sock = 0;
  SOCKADDR_IN sender{};
  socklen_t length = sizeof sender;
  int waiting = 0, ready = 0;
  testing::internal::CaptureStdout();
  // Capturing opens a file and so needs a descriptor, which is why it is started and read outside
  // the callback. The result is carried out in `waiting` and checked afterwards.
  without_descriptors([&] { waiting = init_UDP_server(&sock, &sender, &length, 0); });
  // The text is compared byte for byte, and its spelling differs from the message of
  // init_UDP_server_no_validation below.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error unsing socket()");
  EXPECT_EQ(waiting, 1);
  EXPECT_EQ(sock, -1);
  testing::internal::CaptureStdout();
  without_descriptors([&] { ready = init_UDP_server_no_validation(&sock, nullptr, 0); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error using socket()");
  EXPECT_EQ(ready, 1);
}

// Every sender is unconnected, so closing one reports the failed shutdown and goes on.
TEST(CloseUdp, SenderReportsShutdownClientAndIsClosed) {
  struct row {
    const char* name;
    void (*close_it)(SOCKET*);
  };
  const row rows[] = {{"close_UDP_client", close_UDP_client}, {"close_UDP_server", close_UDP_server}};
  for (const row& r : rows) {
    SOCKET sock = -1;
    SOCKADDR_IN destination{};
    testing::internal::CaptureStdout();
    init_UDP_client3(&sock, &destination, 7539);
    testing::internal::GetCapturedStdout();
    // The close function receives a pointer and could change `sock`, so the descriptor number is
    // kept for the is_open check.
    const SOCKET before = sock;
    testing::internal::CaptureStderr();
    r.close_it(&sock);
    // Only the shutdown line is expected. A failing close would add a "close: " line, as the -1
    // case below shows.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "shutdown client: " + errno_text(ENOTCONN) + "\n") << r.name;
    EXPECT_FALSE(is_open(before)) << r.name;
  }
  // With -1 both shutdown and close fail with EBADF, and both are reported: the first failure does
  // not stop the second call.
  SOCKET gone = -1;
  testing::internal::CaptureStderr();
  close_UDP_client(&gone);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "shutdown client: " + errno_text(EBADF) + "\nclose: " + errno_text(EBADF) + "\n");
}

using sender = void (*)(SOCKET*, SOCKADDR_IN*);

// Runs inside the child process of EXPECT_EXIT, so the loss of descriptors does not reach the
// other tests.
void make_without_descriptors(sender make) {
  leave_descriptors(0);
  SOCKET sock = -1;
  SOCKADDR_IN destination{};
  make(&sock, &destination);
}

TEST(UdpApiDeathTest, SenderWithoutDescriptorsEndsWithErrno) {
  const sender senders[] = {
      [](SOCKET* s, SOCKADDR_IN* d) { init_UDP_client(s, d, nullptr, 7539); },
      [](SOCKET* s, SOCKADDR_IN* d) { init_UDP_client2(s, d, nullptr, 7539); },
      [](SOCKET* s, SOCKADDR_IN* d) { init_UDP_client3(s, d, 7539); },
  };
  // The exit status must equal the errno value EMFILE. The expected message is a regular
  // expression matched against the child's stderr, so the parentheses of "socket()" are escaped.
  for (sender make : senders)
    EXPECT_EXIT(make_without_descriptors(make), testing::ExitedWithCode(EMFILE),
                "socket\\(\\) client: " + errno_text(EMFILE));
}

// ---- 12-bit sample packing ----

struct packing_case {
  const char* name;
  std::vector<uint16_t> raw;
  // Four 12-bit samples fill three 16-bit words, so this holds three entries for every four in
  // `raw`.
  std::vector<uint16_t> packed;
  std::vector<uint16_t> unpacked;  // what extract_data gives back from `packed`
  std::vector<uint16_t> leftover;  // the packed words after extract_data
};

// GoogleTest finds this overload when it prints a parameter, and shows the case name instead of
// dumping the struct.
void PrintTo(const packing_case& c, std::ostream* os) { *os << c.name; }

class Packing : public testing::TestWithParam<packing_case> {};

// For samples a, b, c, d the words are (a<<4)+(b>>8), (b<<8)+(c>>4) and (c<<12)+d, each cut to 16
// bits. So 0xABC, 0xDEF, 0x123, 0x456 give 0xABCD, 0xEF12, 0x3456.
TEST_P(Packing, PacksUnpacksAndRewrites) {
  const packing_case& c = GetParam();
  std::vector<uint16_t> packed(c.packed.size());
  testing::internal::CaptureStdout();
  compress_data(c.raw.data(), packed.data(), static_cast<uint32_t>(c.raw.size()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(packed, c.packed);
  std::vector<uint16_t> raw(c.unpacked.size());
  testing::internal::CaptureStdout();
  // Unpacking reads the words just produced by compress_data, and the count is in samples, not in
  // packed words.
  extract_data(raw.data(), packed.data(), static_cast<uint32_t>(raw.size()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(raw, c.unpacked);
  // extract_data changes its input: the bits taken from the top of each word are cleared. 0xABCD
  // keeps its low 4 bits (0x000D), 0xEF12 its low 8 (0x0012) and 0x3456 its low 12 (0x0456).
  EXPECT_EQ(packed, c.leftover);
}

// In the spill case the parts are added, not ORed: 65535<<4 keeps 0xFFF0 in 16 bits, and adding
// 65535>>8 = 0x00FF gives 0x100EF, stored as 0x00EF. The first sample therefore comes back as
// 0x00E. The "nothing" case shows that a count of 0 passes without a warning.
INSTANTIATE_TEST_SUITE_P(
    Groups, Packing,
    testing::Values(
        packing_case{"nibbles", {0xABC, 0xDEF, 0x123, 0x456}, {0xABCD, 0xEF12, 0x3456},
                     {0xABC, 0xDEF, 0x123, 0x456}, {0x000D, 0x0012, 0x0456}},
        packing_case{"extremes", {4095, 0, 4095, 0}, {0xFFF0, 0x00FF, 0xF000}, {4095, 0, 4095, 0},
                     {0x0000, 0x00FF, 0x0000}},
        packing_case{"small", {1, 2, 3, 4}, {0x0010, 0x0200, 0x3004}, {1, 2, 3, 4}, {0x0000, 0x0000, 0x0004}},
        // A sample above 4095 is not masked: its excess bits spill into the next field.
        packing_case{"spill", {65535, 65535, 0, 0}, {0x00EF, 0xFF00, 0x0000}, {0x00E, 0xFFF, 0x000, 0x000},
                     {0x000F, 0x0000, 0x0000}},
        packing_case{"two_groups", {1, 2, 3, 4, 0xABC, 0xDEF, 0x123, 0x456},
                     {0x0010, 0x0200, 0x3004, 0xABCD, 0xEF12, 0x3456}, {1, 2, 3, 4, 0xABC, 0xDEF, 0x123, 0x456},
                     {0x0000, 0x0000, 0x0004, 0x000D, 0x0012, 0x0456}},
        packing_case{"nothing", {}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// This plain test is listed under "Packing", while the parameterised ones run under
// "Groups/Packing".
TEST(Packing, CountNotAMultipleOfFourWarnsAndLeavesTheRest) {
  const std::string warning = "Warning wrong size of raw data, must be a multiple of 4\n";
  const uint16_t raw[6] = {1, 2, 3, 4, 5, 6};
  std::array<uint16_t, 6> packed;
  // 0xEEEE marks words that were never written. With 6 samples just the one whole group is packed
  // into three words, and samples 5 and 6 are dropped.
  packed.fill(0xEEEE);
  testing::internal::CaptureStdout();
  compress_data(raw, packed.data(), 6);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), warning);
  EXPECT_EQ(packed, (std::array<uint16_t, 6>{0x0010, 0x0200, 0x3004, 0xEEEE, 0xEEEE, 0xEEEE}));

  std::array<uint16_t, 6> unpacked;
  unpacked.fill(0xEEEE);
  testing::internal::CaptureStdout();
  extract_data(unpacked.data(), packed.data(), 6);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), warning);
  EXPECT_EQ(unpacked, (std::array<uint16_t, 6>{1, 2, 3, 4, 0xEEEE, 0xEEEE}));

  std::array<uint16_t, 3> untouched;
  untouched.fill(0xEEEE);
  testing::internal::CaptureStdout();
  // Three samples hold no whole group, so each call prints its warning and leaves `untouched` as
  // it was, both as the output of packing and as the input of unpacking.
  compress_data(raw, untouched.data(), 3);
  extract_data(unpacked.data(), untouched.data(), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), warning + warning);
  EXPECT_EQ(untouched, (std::array<uint16_t, 3>{0xEEEE, 0xEEEE, 0xEEEE}));
}

}  // namespace
