// Closing connections when close() itself fails. The kernel closes a valid descriptor whatever
// happens, so this test program puts its own close() in front of the C library's: it closes the
// descriptor and then reports an I/O error for the one descriptor a test names.

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "TCP_API.h"
#include "UDP_API.h"
#include "net_loopback.h"

namespace {

std::atomic<int> failing_close{-1};

int real_close(int fd) {
  using close_function = int (*)(int);
  static const auto next = reinterpret_cast<close_function>(dlsym(RTLD_NEXT, "close"));
  return next(fd);
}

}  // namespace

extern "C" int close(int fd) {
  const int result = real_close(fd);
  if (fd != failing_close.load() || result != 0) return result;
  errno = EIO;
  return -1;
}

namespace {

// A connected loopback pair: `ours` under test, `peer` the far end.
struct stream_pair {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  SOCKET ours = socket(AF_INET, SOCK_STREAM, 0);
  int peer = -1;
  stream_pair() {
    sockaddr_in address = loopback(0);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    const sockaddr_in to = loopback(local_port(listener));
    connect(ours, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    peer = accept(listener, nullptr, nullptr);
  }
  ~stream_pair() {
    failing_close = -1;
    for (int fd : {listener, ours, peer})
      if (is_open(fd)) real_close(fd);
  }
};

const std::string close_report = "close: " + errno_text(EIO);

TEST(CloseFaultDeathTest, ControlServerEndsWithStatus1) {
  stream_pair s;
  client table{};
  init_struct_client(&table, 1);
  table.sock_client[0] = s.ours;
  table.NbClient = 1;
  failing_close = s.ours;
  EXPECT_EXIT(close_TCP_server(&s.listener, &table), testing::ExitedWithCode(1), close_report);
}

TEST(CloseFaultDeathTest, SimpleServerEndsWithStatus1) {
  stream_pair s;
  failing_close = s.ours;
  EXPECT_EXIT(close_TCP_server_simple(&s.listener, &s.ours), testing::ExitedWithCode(1), close_report);
}

TEST(CloseFaultDeathTest, ClientEndsWithStatus1) {
  stream_pair s;
  failing_close = s.ours;
  EXPECT_EXIT(close_TCP_client(&s.ours), testing::ExitedWithCode(1), close_report);
}

// Line streams and UDP endpoints only report a failed close: the scan thread's teardown goes on.
TEST(CloseFault, StreamAndUdpEndpointReportAndGoOn) {
  {
    stream_pair s;
    failing_close = s.ours;
    testing::internal::CaptureStderr();
    close_TCP_stream(&s.ours);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), close_report + "\n");
    EXPECT_TRUE(sees_end(s.peer));
  }
  SOCKET sock = -1;
  SOCKADDR_IN destination{};
  testing::internal::CaptureStdout();
  init_UDP_client3(&sock, &destination, 7539);
  testing::internal::GetCapturedStdout();
  failing_close = sock;
  testing::internal::CaptureStderr();
  close_UDP_client(&sock);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "shutdown client: " + errno_text(ENOTCONN) + "\n" + close_report + "\n");
  failing_close = -1;
}

}  // namespace
