// Scans whose receiving computer stalls or vanishes, and shutdowns during a scan: a stop, an end
// frame or a stop signal always acts, the board is torn down before the process ends, every byte
// sent on a line stream arrives, and the stream ends normally after a whole frame.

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

// A slow receiver reads this much at a time, with this pause after each read: about 0.3 MB/s,
// less than a frame of 128 KiB in the 100 ms a teardown waits for a frame's rest.
constexpr size_t stall_read_bytes = 16384;
constexpr useconds_t stall_read_pause_us = 50000;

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

// How a line stream of 8-bit frames ended for a receiver that read it to the end.
struct stream_ending {
  size_t bytes = 0;
  std::vector<int> indices;  // the line index of every frame begun
  bool reset = false;        // a reset (or another error) instead of the end of the stream
  bool timed_out = false;
};

// How a receiver reads: all it can, slowly (behind the scan, which it holds to its pace), or, while
// paused, nothing at all.
struct reading_pace {
  std::atomic<bool> slow{false};
  std::atomic<bool> paused{false};
};

// `progress`, when given, follows the bytes read so far; `pace`, how the receiver reads.
stream_ending read_to_end(int fd, size_t frame_bytes, int timeout_ms, std::atomic<size_t>* progress = nullptr,
                          const reading_pace* pace = nullptr) {
  stream_ending ending;
  std::vector<uint8_t> chunk(1 << 16);
  for (;;) {
    if (pace && pace->paused) {
      usleep(10000);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) {
      ending.timed_out = true;
      return ending;
    }
    const bool slow = pace && pace->slow;
    const ssize_t got = recv(fd, chunk.data(), slow ? stall_read_bytes : chunk.size(), 0);
    if (got == 0) return ending;
    if (got < 0) {
      ending.reset = true;
      return ending;
    }
    for (size_t k = 0; k < static_cast<size_t>(got); ++k)
      if ((ending.bytes + k) % frame_bytes == 0) ending.indices.push_back(chunk[k]);
    ending.bytes += static_cast<size_t>(got);
    if (progress) *progress = ending.bytes;
    if (slow) usleep(stall_read_pause_us);
  }
}

// The firmware queues the rest of a frame past a full send buffer at teardown; past the system's
// maximum buffer that needs CAP_NET_ADMIN, which it has on the board and here as root.
bool queues_past_full_buffers() { return geteuid() == 0; }

// Every byte sent arrives, and the stream ends normally after a whole frame. 7539 never skips a
// frame: it carries every line of the sweep in order.
void expect_whole_frames_then_end(const stream_ending& ending, size_t frame_bytes, const char* port) {
  EXPECT_FALSE(ending.timed_out) << port << " never ended";
  EXPECT_FALSE(ending.reset) << port << " ended with a reset after " << ending.bytes << " bytes";
  if (queues_past_full_buffers()) {
    EXPECT_EQ(ending.bytes % frame_bytes, 0u) << port << " ended inside a frame";
  }
  if (std::string(port) == "7539") {
    EXPECT_EQ(ending.indices, sweep_order(64, ending.indices.size())) << "7539 skipped a frame";
  }
}

// Closes the receiver's sockets on every way out of a test, so the next case can listen again.
struct receiver_guard {
  receiving_computer* rc;
  ~receiver_guard() { close_receiver(rc); }
};

enum class reads_7539 { nothing, all, slowly };

// 8-bit emulated lines of 16384 bytes fill the loopback buffers within a second.
constexpr int stall_points = 16383;
constexpr size_t stall_frame_bytes = stall_points + 1;

struct stall_case {
  const char* name;
  reads_7539 reads;  // until the stop; 7540 is read only after it
  int bits;
  int points;
  size_t frames_before_stop;  // read on 7539 before the stop (none: it takes nothing)
  size_t frame_bytes() const { return static_cast<size_t>(points + 1) * static_cast<size_t>(bits / 8); }
};

// A receiver that takes nothing holds the scan (the scan waits for it), yet the stop is acted on
// at once and the board is torn down. Whatever the receiver left unread when the stop came, and
// the rest of a frame that had gone out in part, reaches it afterwards: whole frames, then the end.
TEST(ScanStall, StopIsActedOnAndWhatWasSentArrives) {
  const stall_case cases[] = {
      {"the receiver takes nothing", reads_7539::nothing, 8, stall_points, 0},
      {"the receiver reads 7539", reads_7539::all, 8, stall_points, 500},
      // Frames of 128 KiB: the room the slow reader makes comes in smaller pieces, so the frame
      // in flight when the stop comes has gone out in part.
      {"the receiver reads 7539 slowly, megabytes behind the scan", reads_7539::slowly, 16, 65535, 20},
  };
  const std::string dir = make_workdir();
  const std::string trace = dir + "/board.txt";
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw, dir, {"RP_SIM_TRACE=" + trace}));
  int control = -1;
  ASSERT_NO_FATAL_FAILURE(connect_greeted(&control));

  for (const stall_case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t frame_bytes = c.frame_bytes();
    receiving_computer rc;
    receiver_guard closes{&rc};
    ASSERT_TRUE(open_receiver(&rc, transport::tcp));
    const size_t from = console(&fw).size();
    apply_settings(control, {{2, c.bits}, {5, c.points >> 8}, {6, c.points & 0xff}, {12, 1}, {13, 1}});
    ASSERT_TRUE(accept_streams(&rc, start_timeout_ms));
    std::atomic<size_t> read_1{0};
    stream_ending ending_1;
    reading_pace pace_1;
    std::jthread reader_1;
    if (c.reads != reads_7539::nothing) {
      reader_1 = std::jthread(
          [&] { ending_1 = read_to_end(rc.stream_1, frame_bytes, start_timeout_ms, &read_1, &pace_1); });
      // More than 7540 buffers has gone out on 7539: 7540 is full, a frame on it went out in part.
      const size_t enough = c.frames_before_stop * frame_bytes;
      for (int waited = 0; read_1 < enough && waited < start_timeout_ms; waited += 10) usleep(10000);
      EXPECT_GE(read_1, enough) << "7539 stalled";
      if (c.reads == reads_7539::slowly) {
        // The buffers on the way fill up, and the scan keeps to the slow reader's pace.
        pace_1.slow = true;
        usleep(1000000);
      }
    } else {
      ASSERT_TRUE(wait_stalled(&fw, from)) << "the scan never waited for its receiver";
      EXPECT_EQ(console(&fw).find("Warning, the receiving computer no longer takes", from), std::string::npos)
          << "a receiver that is there but slow lost its stream";
    }

    const auto stop_sent = clock_type::now();
    const settings_frame stop = make_frame({{13, 0}});
    settings_frame reply{};
    ASSERT_TRUE(exchange(control, stop, &reply));
    const size_t read_before_stop = read_1;
    stream_ending ending_2;
    std::jthread reader_2;
    if (c.reads != reads_7539::nothing)
      reader_2 = std::jthread([&] { ending_2 = read_to_end(rc.stream_2, frame_bytes, start_timeout_ms); });
    const size_t off = wait_console(&fw, "emulator thread off", start_timeout_ms, from);
    const double took = seconds_since(stop_sent);
    ASSERT_NE(off, std::string::npos) << "the stop was never acted on";
    // One line period and 250 ms by design. A scan that waited for its receiver instead would
    // give way only when the stream had been silent for its limit: the bound is half that.
    EXPECT_LT(took, stream_silence_limit_ms / 2000.0) << "the stop took " << took << " s";
    expect_board_left_safe(trace, false);

    pace_1.slow = false;
    if (c.reads != reads_7539::nothing) {
      reader_1.join();
      reader_2.join();
    } else {
      ending_1 = read_to_end(rc.stream_1, frame_bytes, start_timeout_ms);
      ending_2 = read_to_end(rc.stream_2, frame_bytes, start_timeout_ms);
    }
    expect_whole_frames_then_end(ending_1, frame_bytes, "7539");
    expect_whole_frames_then_end(ending_2, frame_bytes, "7540");
    if (c.reads == reads_7539::slowly) {
      // What the loopback buffers held when the stop came (several megabytes) came after it.
      EXPECT_GE(ending_1.bytes - read_before_stop, 10 * frame_bytes) << "7539 lost what it had been sent";
    }
    close_receiver(&rc);
  }
  // The firmware still serves.
  apply_settings(control, {{9, 60}});
  EXPECT_EQ(shutdown_firmware(&fw, control), 0) << console_err(&fw);
  close(control);
}

// A receiver that stops reading 7539 for longer than the firmware waits for a vanished one (and
// longer than the first gap of more than that between the system's window probes, which back off:
// from 12.6 s to 25.4 s on loopback) is alive all the same: it keeps its stream, and while it
// reads nothing it holds the scan, so 7540 gets nothing meanwhile. Then it reads on.
TEST(ScanStall, ReceiverPausedForLongKeepsItsStreamAndItsPace) {
  constexpr auto pause = std::chrono::seconds(27);
  static_assert(pause > std::chrono::milliseconds(stream_silence_limit_ms) + std::chrono::seconds(15));
  const std::string dir = make_workdir();
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw, dir));
  int control = -1;
  ASSERT_NO_FATAL_FAILURE(connect_greeted(&control));
  receiving_computer rc;
  receiver_guard closes{&rc};
  ASSERT_TRUE(open_receiver(&rc, transport::tcp));
  const size_t from = console(&fw).size();
  apply_settings(control, {{2, 8}, {5, stall_points >> 8}, {6, stall_points & 0xff}, {12, 1}, {13, 1}});
  ASSERT_TRUE(accept_streams(&rc, start_timeout_ms));

  std::atomic<size_t> read_1{0};
  std::atomic<size_t> read_2{0};
  reading_pace pace_1;
  stream_ending ending_1;
  stream_ending ending_2;
  const int read_timeout_ms = static_cast<int>(std::chrono::milliseconds(pause).count()) + start_timeout_ms;
  std::jthread reader_1(
      [&] { ending_1 = read_to_end(rc.stream_1, stall_frame_bytes, read_timeout_ms, &read_1, &pace_1); });
  std::jthread reader_2([&] { ending_2 = read_to_end(rc.stream_2, stall_frame_bytes, read_timeout_ms, &read_2); });
  const auto wait_read = [](const std::atomic<size_t>& read, size_t bytes) {
    for (int waited = 0; read < bytes && waited < start_timeout_ms; waited += 10) usleep(10000);
    return read >= bytes;
  };
  EXPECT_TRUE(wait_read(read_1, 200 * stall_frame_bytes)) << "7539 stalled";

  pace_1.paused = true;
  const auto paused_at = clock_type::now();
  // The scan goes on until the buffers on the way to 7539 are full, then waits for its receiver.
  ASSERT_TRUE(wait_stalled(&fw, from)) << "the scan never waited for its paused receiver";
  const size_t held_from_7540 = read_2;
  const size_t held_from = console(&fw).size();
  std::this_thread::sleep_until(paused_at + pause);
  const size_t during_hold_7540 = read_2 - held_from_7540;
  const size_t during_hold_lines = reports_in(&fw, held_from);
  pace_1.paused = false;

  const std::string held = console(&fw).substr(from);
  EXPECT_EQ(held.find("Warning, the receiving computer no longer takes the lines on port 7539"), std::string::npos)
      << "a receiver that paused lost its stream";
  // Held, the scan made next to no line (the receiving system may still find room for a few):
  // unpaced, it would have made tens of thousands and sent hundreds of megabytes on 7540.
  constexpr size_t few_lines = 100;
  EXPECT_LE(during_hold_lines, few_lines) << "the scan ran on while 7539's receiver paused";
  EXPECT_LE(during_hold_7540, few_lines * stall_frame_bytes) << "7540 got " << during_hold_7540 << " bytes meanwhile";
  // The stream goes on where it stood.
  const size_t resumed_at = read_1;
  EXPECT_TRUE(wait_read(read_1, resumed_at + 200 * stall_frame_bytes)) << "7539 did not go on";

  ASSERT_NE(stop_scan(&fw, control, from), std::string::npos);
  reader_1.join();
  reader_2.join();
  expect_whole_frames_then_end(ending_1, stall_frame_bytes, "7539");
  expect_whole_frames_then_end(ending_2, stall_frame_bytes, "7540");
  close_receiver(&rc);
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
          // Measured 16-bit lines of the default 1024 points.
          read_to_end(rc.stream_1, 2050, start_timeout_ms);
          read_to_end(rc.stream_2, 2050, start_timeout_ms);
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
      expect_board_left_safe(trace, true);
    }
  }
}

// The receiving computer and the control client on another computer that vanishes: the streams
// fail once nothing owed has been acknowledged for the stream's silence limit, the scan goes on without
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
  EXPECT_LT(streams_failed, stream_silence_limit_ms / 1000.0 + 3.0) << "streams failed after " << streams_failed << " s";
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
