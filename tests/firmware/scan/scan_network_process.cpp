// Scans whose receiving computer stalls or vanishes, and shutdowns during a scan: a stop, an end
// frame or a stop signal always acts, the board is torn down before the process ends, and a line
// stream ends on a whole frame or with a reset its receiver can tell from a clean end.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TCP_API.h"
#include "far_computer.h"
#include "scan_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The board trace of a run ends with the whole teardown: motor off, generator off, board released.
void expect_board_torn_down(const std::string& trace_path) {
  const std::vector<std::string> trace = read_lines(trace_path);
  ASSERT_GE(trace.size(), 3u) << "no board trace";
  EXPECT_NE(std::find(trace.begin(), trace.end(), "rp_DpinSetState 21 1"), trace.end()) << "the motor was never on";
  const std::vector<std::string> last(trace.end() - 3, trace.end());
  EXPECT_EQ(last, (std::vector<std::string>{"rp_DpinSetState 21 0", "rp_GenOutDisable 0", "rp_Release"}));
}

// Waits until the per-line reports after `from` stop coming: the scan waits for its receiver.
bool wait_stalled(firmware_process* fw, size_t from) {
  size_t before = reports_in(fw, from);
  for (int waited = 0; waited < start_timeout_ms; waited += 300) {
    usleep(300000);
    const size_t now = reports_in(fw, from);
    if (now > 0 && now == before) return true;
    before = now;
  }
  return false;
}

// How a line stream ended for a receiver that read it to the end.
struct stream_ending {
  size_t bytes = 0;
  bool reset = false;     // a reset (or another error) instead of the end of the stream
  bool timed_out = false;
};

// `progress`, when given, follows the bytes read so far.
stream_ending read_to_end(int fd, int timeout_ms, std::atomic<size_t>* progress = nullptr) {
  stream_ending ending;
  std::vector<uint8_t> chunk(1 << 16);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) {
      ending.timed_out = true;
      return ending;
    }
    const ssize_t got = recv(fd, chunk.data(), chunk.size(), 0);
    if (got == 0) return ending;
    if (got < 0) {
      ending.reset = true;
      return ending;
    }
    ending.bytes += static_cast<size_t>(got);
    if (progress) *progress = ending.bytes;
  }
}

// A receiver that cuts frames by their length must never see a clean end after a cut frame.
void expect_whole_frames_or_reset(const stream_ending& ending, size_t frame_bytes, const char* port) {
  EXPECT_FALSE(ending.timed_out) << port << " never ended";
  if (!ending.reset) {
    EXPECT_EQ(ending.bytes % frame_bytes, 0u) << port << " ended cleanly after a cut frame";
  }
}

// Closes the receiver's sockets on every way out of a test, so the next case can listen again.
struct receiver_guard {
  receiving_computer* rc;
  ~receiver_guard() { close_receiver(rc); }
};

struct stall_case {
  const char* name;
  bool reads_7539;  // the receiver reads 7539 all along (7540 only after the stop), else nothing
};

// 8-bit emulated lines of 16384 bytes fill the loopback buffers within a second.
constexpr int stall_points = 16383;
constexpr size_t stall_frame_bytes = stall_points + 1;

// A receiver that takes nothing holds the scan (the scan waits for it), yet the stop is acted on
// at once and the board is torn down; the streams end whole, or reset.
TEST(ScanStall, StopIsActedOnWhileTheReceiverTakesNothing) {
  const stall_case cases[] = {
      {"the receiver takes nothing", false},
      {"the receiver reads 7539, and 7540 only after the stop", true},
  };
  const std::string dir = make_workdir();
  const std::string trace = dir + "/board.txt";
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw, dir, {"RP_SIM_TRACE=" + trace}));
  int control = -1;
  ASSERT_NO_FATAL_FAILURE(connect_greeted(&control));

  for (const stall_case& c : cases) {
    SCOPED_TRACE(c.name);
    receiving_computer rc;
    receiver_guard closes{&rc};
    ASSERT_TRUE(open_receiver(&rc, transport::tcp));
    const size_t from = console(&fw).size();
    apply_settings(control, {{2, 8}, {5, stall_points >> 8}, {6, stall_points & 0xff}, {12, 1}, {13, 1}});
    ASSERT_TRUE(accept_streams(&rc, start_timeout_ms));
    std::atomic<size_t> read_1{0};
    stream_ending ending_1;
    std::jthread reader_1;
    if (c.reads_7539) {
      reader_1 = std::jthread([&] { ending_1 = read_to_end(rc.stream_1, start_timeout_ms, &read_1); });
      // More than 7540 buffers has gone out on 7539: 7540 is full, a frame on it went out in part.
      const size_t enough = 500 * stall_frame_bytes;
      for (int waited = 0; read_1 < enough && waited < start_timeout_ms; waited += 10) usleep(10000);
      EXPECT_GE(read_1, enough) << "7539 stalled";
    } else {
      ASSERT_TRUE(wait_stalled(&fw, from)) << "the scan never waited for its receiver";
      EXPECT_EQ(console(&fw).find("Warning, the receiving computer no longer takes", from), std::string::npos)
          << "a receiver that is there but slow lost its stream";
    }

    const auto stop_sent = clock_type::now();
    const settings_frame stop = make_frame({{13, 0}});
    settings_frame reply{};
    ASSERT_TRUE(exchange(control, stop, &reply));
    stream_ending ending_2;
    std::jthread reader_2;
    if (c.reads_7539) reader_2 = std::jthread([&] { ending_2 = read_to_end(rc.stream_2, start_timeout_ms); });
    const size_t off = wait_console(&fw, "emulator thread off", start_timeout_ms, from);
    const double took = seconds_since(stop_sent);
    ASSERT_NE(off, std::string::npos) << "the stop was never acted on";
    // One line period and 250 ms by design; the margin is for sanitizers and emulation.
    EXPECT_LT(took, 2.0) << "the stop took " << took << " s";
    expect_board_torn_down(trace);

    if (c.reads_7539) {
      reader_1.join();
      reader_2.join();
    } else {
      ending_1 = read_to_end(rc.stream_1, start_timeout_ms);
      ending_2 = read_to_end(rc.stream_2, start_timeout_ms);
    }
    expect_whole_frames_or_reset(ending_1, stall_frame_bytes, "7539");
    expect_whole_frames_or_reset(ending_2, stall_frame_bytes, "7540");
    close_receiver(&rc);
  }
  // The firmware still serves.
  apply_settings(control, {{9, 60}});
  EXPECT_EQ(shutdown_firmware(&fw, control), 0) << console_err(&fw);
  close(control);
}

enum class shutdown_by { end_frame, sigterm, sigint, two_sigterms };

struct shutdown_case {
  const char* name;
  shutdown_by by;
  bool scan;            // a scan runs when the shutdown comes
  bool stalled;         // its receiver takes nothing (emulated 8-bit lines), else it reads (measured)
  int status;           // the exit status
  const char* printed;  // the line that says why, if any
};

const shutdown_case shutdown_cases[] = {
    {"end frame while the receiver takes nothing", shutdown_by::end_frame, true, true, 0,
     "red pitaya is running, killing data thread properly\n"},
    {"SIGTERM during a measured scan", shutdown_by::sigterm, true, false, 0,
     "SIGTERM received: shutting down as for an end frame\n"},
    {"SIGTERM while the receiver takes nothing", shutdown_by::sigterm, true, true, 0,
     "SIGTERM received: shutting down as for an end frame\n"},
    {"SIGINT with no scan", shutdown_by::sigint, false, false, 0, "SIGINT received: shutting down as for an end frame\n"},
    {"a second SIGTERM ends the process at once", shutdown_by::two_sigterms, false, false, 128 + SIGTERM,
     "SIGTERM received: shutting down as for an end frame\n"},
};

// An end frame, or a stop from the system (systemctl stop, a reboot, Ctrl-C), shuts the firmware
// down in order whatever the scan is waiting for: the board is torn down before the process ends.
TEST(ScanShutdown, EndAndStopSignalsTearTheBoardDownBeforeExit) {
  for (const shutdown_case& c : shutdown_cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_workdir();
    const std::string trace = dir + "/board.txt";
    firmware_process fw;
    ASSERT_TRUE(start_firmware(&fw, dir, {"RP_SIM_TRACE=" + trace}));
    int control = -1;
    ASSERT_NO_FATAL_FAILURE(connect_greeted(&control));
    receiving_computer rc;
    receiver_guard closes{&rc};
    std::jthread drain;
    if (c.scan) {
      ASSERT_TRUE(open_receiver(&rc, transport::tcp));
      const size_t from = console(&fw).size();
      if (c.stalled) {
        apply_settings(control, {{2, 8}, {5, stall_points >> 8}, {6, stall_points & 0xff}, {12, 1}, {13, 1}});
      } else {
        apply_settings(control, {{13, 1}});
      }
      ASSERT_TRUE(accept_streams(&rc, start_timeout_ms));
      if (c.stalled) {
        ASSERT_TRUE(wait_stalled(&fw, from));
      } else {
        drain = std::jthread([&rc] {
          read_to_end(rc.stream_1, start_timeout_ms);
          read_to_end(rc.stream_2, start_timeout_ms);
        });
        ASSERT_NE(wait_console(&fw, "client initialized", start_timeout_ms, from), std::string::npos);
        usleep(300000);  // some measured lines
      }
    }

    const size_t mark = console(&fw).size();
    const auto asked = clock_type::now();
    if (c.by == shutdown_by::end_frame) {
      const settings_frame end_frame = make_frame({{17, 1}});
      settings_frame reply{};
      ASSERT_TRUE(exchange(control, end_frame, &reply));
    } else {
      ASSERT_EQ(kill(fw.pid, c.by == shutdown_by::sigint ? SIGINT : SIGTERM), 0);
    }
    ASSERT_NE(wait_console(&fw, c.printed, start_timeout_ms, mark), std::string::npos) << console(&fw).substr(mark);
    if (c.by == shutdown_by::two_sigterms) {
      ASSERT_EQ(kill(fw.pid, SIGTERM), 0);
    }
    const int status = wait_exit(&fw, start_timeout_ms);
    const double took = seconds_since(asked);
    if (drain.joinable()) drain.join();
    close_receiver(&rc);
    close(control);
    EXPECT_EQ(status, c.status) << console(&fw).substr(mark) << console_err(&fw);
    const std::string after = console(&fw).substr(mark);
    EXPECT_EQ(count_of(after, c.printed), 1u) << after;
    EXPECT_LT(took, 15.0);
    if (c.scan) {
      EXPECT_NE(after.find("emulator thread off"), std::string::npos) << after;
      expect_board_torn_down(trace);
    }
  }
}

// The receiving computer and the control client on another computer that vanishes: the streams
// fail once nothing has been acknowledged for the stream user timeout, the scan goes on without
// them, then the control client is dropped and the one waiting behind it can stop the scan.
TEST(ScanNetwork, VanishedComputerLosesItsStreamsThenItsControlSlot) {
  far_computer far;
  const std::string why_not = make_far_computer(&far);
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const std::string dir = make_workdir();
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw, dir));
  const int remote = far_connect_control(&far);
  ASSERT_GE(remote, 0) << "cannot reach the firmware from the far computer";
  settings_frame greeting{};
  ASSERT_TRUE(read_exact(remote, greeting.data(), greeting.size()));
  receiving_computer rc;
  receiver_guard closes{&rc};
  rc.listen_1 = far_listen_tcp(&far, test_stream_port_1);
  rc.listen_2 = far_listen_tcp(&far, test_stream_port_2);
  ASSERT_GE(rc.listen_1, 0);
  ASSERT_GE(rc.listen_2, 0);
  apply_settings(remote, {{2, 8}, {12, 1}, {13, 1}});
  ASSERT_TRUE(accept_streams(&rc, start_timeout_ms)) << "the firmware did not connect to the far computer";
  std::vector<uint8_t> frame;
  for (int k = 0; k < 20; ++k) ASSERT_TRUE(receive_frame(rc.stream_1, 1025, &frame, reply_timeout_ms));
  const int next = connect_control();
  ASSERT_GE(next, 0);

  const size_t mark = console(&fw).size();
  ASSERT_TRUE(vanish(&far));
  const auto vanished_at = clock_type::now();
  const int bound_ms = static_cast<int>(control_user_timeout_ms) + 5000;
  for (const char* port : {"7539", "7540"}) {
    const std::string warning = std::string("Warning, the receiving computer no longer takes the lines on port ") + port;
    const size_t at = wait_console(&fw, warning, bound_ms, mark);
    ASSERT_NE(at, std::string::npos) << "the stream to " << port << " never failed";
  }
  const double streams_failed = seconds_since(vanished_at);
  EXPECT_LT(streams_failed, stream_user_timeout_ms / 1000.0 + 3.0) << "streams failed after " << streams_failed << " s";
  EXPECT_TRUE(wait_reports(&fw, console(&fw).size(), 50, reply_timeout_ms)) << "the scan did not go on";

  ASSERT_TRUE(read_exact(next, greeting.data(), greeting.size(), bound_ms)) << "the next client was never served";
  const double dropped = seconds_since(vanished_at);
  EXPECT_LT(dropped, 20.0) << "the vanished client was dropped after " << dropped << " s";
  EXPECT_EQ(greeting[2 * 13 + 1], 1) << "the scan is still running";
  // The console comes through a pipe and may lag behind the greeting; scan lines come in between.
  const size_t failed = wait_console(&fw, "tcp size = -1\n", reply_timeout_ms, mark);
  EXPECT_NE(failed, std::string::npos) << "the vanished client's receive did not fail";
  EXPECT_NE(wait_console(&fw, "client disconnected\n", reply_timeout_ms, failed), std::string::npos);

  const size_t off = stop_scan(&fw, next, mark);
  ASSERT_NE(off, std::string::npos);
  EXPECT_NE(console(&fw).find("close TCP client", mark), std::string::npos);
  EXPECT_EQ(shutdown_firmware(&fw, next), 0) << console_err(&fw);
  close(next);
  close(remote);
  close_receiver(&rc);
}

}  // namespace
