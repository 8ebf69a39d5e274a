// How scans start and end: a stop during the set-up, start requests during a run and during its
// teardown, and receiving computers that are absent, go away, or read one port only.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "probe_paths.h"
#include "scan_support.h"

namespace {

int32_t column_number(int, int c) { return c + 1; }

// A connected firmware and its control client, closed in order at the end of a test.
struct session {
  std::string dir;
  firmware_process fw;
  int control = -1;
};

void open_session(session* s, const std::string& dir = "", const std::vector<std::string>& env = {}) {
  s->dir = dir.empty() ? make_workdir() : dir;
  ASSERT_TRUE(start_firmware(&s->fw, s->dir, env));
  ASSERT_NO_FATAL_FAILURE(connect_greeted(&s->control));
}

// The firmware still serves: a frame gets its reply, and `end` gives exit status 0.
void close_session(session* s) {
  apply_settings(s->control, {{9, 60}});
  EXPECT_EQ(shutdown_firmware(&s->fw, s->control), 0) << console_err(&s->fw);
  close(s->control);
  stop_firmware(&s->fw);
}

// The console holds one run after another: never a second "Bazinga" before the teardown of the first.
void expect_one_scan_at_a_time(const std::string& text) {
  bool running = false;
  for (const auto& line : console_lines(text, 0)) {
    if (line == "Simple emulator is running! Bazinga") {
      EXPECT_FALSE(running) << "a second scan thread started beside a running one";
      running = true;
    } else if (line == "emulator thread off") {
      EXPECT_TRUE(running);
      running = false;
    }
  }
}

bool closes_without_data(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char byte;
  return recv(fd, &byte, 1, 0) == 0;
}

TEST(ScanLifecycle, StopDuringTheSetUpSendsNoFrame) {
  session s;
  const std::string dir = make_workdir();
  const std::string trace = dir + "/board.txt";
  // The set-up is held while it loads the ramp, and the stop comes meanwhile.
  ASSERT_NO_FATAL_FAILURE(open_session(&s, dir, {"RP_SIM_TRACE=" + trace, "RP_SIM_STALL=rp_GenArbWaveform:300"}));
  receiving_computer rc;
  ASSERT_TRUE(open_receiver(&rc, transport::tcp));
  const size_t from = console(&s.fw).size();
  apply_settings(s.control, {{2, 8}, {12, 1}, {13, 1}});
  ASSERT_TRUE(wait_trace_line(trace, "# rp_GenArbWaveform stalls for 300 ms", start_timeout_ms));
  apply_settings(s.control, {{13, 0}});
  ASSERT_TRUE(accept_streams(&rc, start_timeout_ms));
  EXPECT_TRUE(closes_without_data(rc.stream_1, start_timeout_ms));
  EXPECT_TRUE(closes_without_data(rc.stream_2, start_timeout_ms));
  close_receiver(&rc);
  const size_t off = wait_console(&s.fw, "emulator thread off", start_timeout_ms, from);
  ASSERT_NE(off, std::string::npos);
  const std::string text = console(&s.fw);
  for (size_t at : find_in_order(text, {"client initialized", "close TCP client", "emulator thread off"}, from))
    EXPECT_NE(at, std::string::npos);
  EXPECT_TRUE(line_reports(console_lines(text, from)).empty());
  // Both connections were made, and each says so as ever.
  const std::string run = text.substr(from, off - from);
  EXPECT_EQ(count_of(run, "Connected\n"), 2u) << run;
  EXPECT_LT(run.rfind("Connected\n"), run.find("client initialized")) << run;
  close_session(&s);
}

TEST(ScanLifecycle, StartRequestsNeverMakeASecondScanThread) {
  session s;
  ASSERT_NO_FATAL_FAILURE(open_session(&s));
  write_image(s.dir, column_number);
  receiving_computer rc;
  ASSERT_TRUE(open_receiver(&rc, transport::udp));
  // UDP, 8-bit, emulated: a line report every 881 us and no motor.
  size_t from = console(&s.fw).size();
  apply_settings(s.control, {{1, 0}, {2, 8}, {12, 1}, {13, 1}});
  ASSERT_TRUE(wait_reports(&s.fw, from, 5, start_timeout_ms));

  // Frames that leave `start` at 1 during the run apply to the running scan.
  apply_settings(s.control, {{13, 1}});
  apply_settings(s.control, {{9, 30}});
  size_t now = console(&s.fw).size();
  EXPECT_TRUE(wait_reports(&s.fw, now, 20));
  EXPECT_EQ(count_of(console(&s.fw).substr(from), "Simple emulator is running! Bazinga"), 1u);

  // A stop and a start back to back: whether the start comes before the stop is seen or during
  // the teardown, a scan runs afterwards, and only one.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    settings_frame both[2] = {make_frame({{13, 0}}), make_frame({{13, 1}})};
    ASSERT_TRUE(send_all(s.control, both, sizeof both));
    settings_frame reply{};
    ASSERT_TRUE(read_exact(s.control, reply.data(), reply.size()));
    ASSERT_TRUE(read_exact(s.control, reply.data(), reply.size()));
    // A restarted run homes the motor first.
    now = console(&s.fw).size();
    EXPECT_TRUE(wait_reports(&s.fw, now, 20, start_timeout_ms));
  }

  from = console(&s.fw).size();
  const size_t off = stop_scan(&s.fw, s.control, from);
  ASSERT_NE(off, std::string::npos);
  // Nothing starts by itself after the stop.
  usleep(300000);
  EXPECT_EQ(console(&s.fw).find("Simple emulator is running! Bazinga", off), std::string::npos);
  close_receiver(&rc);
  expect_one_scan_at_a_time(console(&s.fw));
  close_session(&s);
}

// A start request that comes after the scan has committed to its teardown, before the teardown
// ends, starts a new run. The teardown is held in a board call on purpose, and the start comes
// while the board's trace says it is.
TEST(ScanLifecycle, StartRequestDuringTheTeardownStartsANewRun) {
  session s;
  const std::string dir = make_workdir();
  const std::string trace = dir + "/board.txt";
  const std::string held = "# rp_GenOutDisable stalls for 300 ms";
  ASSERT_NO_FATAL_FAILURE(open_session(&s, dir, {"RP_SIM_TRACE=" + trace, "RP_SIM_STALL=rp_GenOutDisable:300"}));
  receiving_computer rc;
  ASSERT_TRUE(open_receiver(&rc, transport::tcp));
  const size_t from = console(&s.fw).size();
  apply_settings(s.control, {{2, 8}, {12, 1}, {13, 1}});
  ASSERT_TRUE(accept_streams(&rc, start_timeout_ms));
  std::vector<uint8_t> frame;
  ASSERT_TRUE(receive_frame(rc.stream_1, 1025, &frame, start_timeout_ms));

  apply_settings(s.control, {{13, 0}});
  ASSERT_TRUE(wait_trace_line(trace, held, start_timeout_ms)) << "the teardown never reached the ramp";
  const size_t applied = console(&s.fw).size();
  apply_settings(s.control, {{13, 1}});
  const size_t off = wait_console(&s.fw, "emulator thread off", start_timeout_ms, from);
  ASSERT_NE(off, std::string::npos);
  EXPECT_LT(applied, off) << "the start came after the teardown";
  // The listeners stay: the new run's connections wait for them.
  for (int* fd : {&rc.stream_1, &rc.stream_2}) {
    close(*fd);
    *fd = -1;
  }

  // The new run starts, connects and sends.
  EXPECT_TRUE(accept_streams(&rc, start_timeout_ms)) << "no new run after a start during the teardown";
  EXPECT_TRUE(receive_frame(rc.stream_1, 1025, &frame, start_timeout_ms));
  const size_t next = stop_scan(&s.fw, s.control, off);
  EXPECT_NE(next, std::string::npos);
  close_receiver(&rc);
  expect_one_scan_at_a_time(console(&s.fw));
  close_session(&s);
}

TEST(ScanFaults, TcpRunWithNobodyListeningEndsAndTheFirmwareServesOn) {
  session s;
  ASSERT_NO_FATAL_FAILURE(open_session(&s));
  // No image file either: the run goes on with the all-zero image.
  size_t from = console(&s.fw).size();
  apply_settings(s.control, {{2, 8}, {12, 1}, {13, 1}});
  ASSERT_TRUE(wait_reports(&s.fw, from, 10, start_timeout_ms));
  size_t off = stop_scan(&s.fw, s.control, from);
  ASSERT_NE(off, std::string::npos);
  std::string text = console(&s.fw);
  EXPECT_EQ(count_of(text.substr(from), "error using connect()"), 2u);
  EXPECT_NE(text.find("can't open file...", from), std::string::npos);
  // Standard error comes through a pipe of its own: its report may still be on the way.
  for (int waited = 0; console_err(&s.fw).find("shutdown server") == std::string::npos && waited < reply_timeout_ms;
       waited += 10) {
    usleep(10000);
  }
  EXPECT_NE(console_err(&s.fw).find("shutdown server"), std::string::npos);

  // The same firmware runs the next scan: over UDP, with the all-zero image.
  receiving_computer rc;
  ASSERT_TRUE(open_receiver(&rc, transport::udp));
  from = console(&s.fw).size();
  apply_settings(s.control, {{1, 0}, {2, 16}, {13, 1}});
  std::vector<uint8_t> bytes;
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(receive_line(&rc, 1, 0, &bytes, start_timeout_ms));
    const line_frame frame = decode_frame(bytes, 16);
    EXPECT_EQ(frame.index, k);
    EXPECT_EQ(frame.samples, std::vector<int32_t>(1024, 0));
  }
  off = stop_scan(&s.fw, s.control, from);
  ASSERT_NE(off, std::string::npos);
  close_receiver(&rc);
  close_session(&s);
}

// Out of descriptors, a stream socket cannot be made: the run goes on, and its teardown closes
// only what was opened (no "Bad file descriptor" for a socket that never was).
TEST(ScanFaults, TcpRunOutOfDescriptorsClosesOnlyWhatItOpened) {
  if (probe_emulator[0] != '\0') GTEST_SKIP() << "the limit would bind the emulator, not the firmware";
  session s;
  ASSERT_NO_FATAL_FAILURE(open_session(&s));
  receiving_computer rc;
  ASSERT_TRUE(open_receiver(&rc, transport::tcp));
  const pid_t pid = s.fw.pid;
  // A new descriptor takes the lowest free number: with the limit there, none is had.
  std::set<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open.insert(std::stoi(entry.path().filename().string()));
  int lowest_free = 0;
  while (open.count(lowest_free) != 0) ++lowest_free;
  rlimit before{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit tight{static_cast<rlim_t>(lowest_free), before.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  size_t from = console(&s.fw).size();
  apply_settings(s.control, {{1, 1}, {13, 1}});
  ASSERT_NE(wait_console(&s.fw, "client initialized", start_timeout_ms, from), std::string::npos);
  const size_t off = stop_scan(&s.fw, s.control, from);
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
  ASSERT_NE(off, std::string::npos);
  EXPECT_NE(console(&s.fw).find("error using socket()", from), std::string::npos) << "no stream socket was refused";
  EXPECT_EQ(console_err(&s.fw).find("Bad file descriptor"), std::string::npos) << console_err(&s.fw);
  close_receiver(&rc);
  close_session(&s);
}

TEST(ScanFaults, ReceiverThatGoesAwayDoesNotEndTheProcess) {
  session s;
  ASSERT_NO_FATAL_FAILURE(open_session(&s));
  write_image(s.dir, column_number);
  receiving_computer rc;
  ASSERT_TRUE(open_receiver(&rc, transport::tcp));
  const size_t from = console(&s.fw).size();
  apply_settings(s.control, {{2, 8}, {12, 1}, {13, 1}});
  ASSERT_TRUE(accept_streams(&rc, start_timeout_ms));
  std::vector<uint8_t> bytes;
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(receive_line(&rc, 1, 1025, &bytes, reply_timeout_ms));
  // The receiving computer goes: every later send meets a closed connection.
  close_receiver(&rc);
  const size_t gone = console(&s.fw).size();
  ASSERT_TRUE(wait_reports(&s.fw, gone, 50)) << "the run stopped when its receiver went away";
  const size_t off = stop_scan(&s.fw, s.control, from);
  ASSERT_NE(off, std::string::npos);
  close_session(&s);
}

// The 7540 stream never waits for its receiver, yet must only ever carry whole frames, or the
// receiver, which cuts the stream by frame length, loses step for good.
TEST(ScanFaults, SlowReaderOn7540StillGetsWholeFrames) {
  session s;
  ASSERT_NO_FATAL_FAILURE(open_session(&s));
  write_image(s.dir, column_number);
  receiving_computer rc;
  ASSERT_TRUE(open_receiver(&rc, transport::tcp));
  // A small window on 7540 (taken over by the accepted stream) so that it fills at once.
  const int small = 4096;
  setsockopt(rc.listen_2, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  constexpr int N = 16383;
  constexpr int L = 64;
  const size_t frame_bytes = N + 1;
  const size_t from = console(&s.fw).size();
  apply_settings(s.control, {{2, 8}, {4, L}, {5, N >> 8}, {6, N & 0xff}, {12, 1}, {13, 1}});
  ASSERT_TRUE(accept_streams(&rc, start_timeout_ms));

  std::atomic<bool> reading{true};
  std::atomic<int> frames_1{0};
  std::thread reader_1([&] {
    std::vector<uint8_t> frame;
    while (reading && receive_line(&rc, 1, frame_bytes, &frame, reply_timeout_ms)) ++frames_1;
  });
  // Leave 7540 unread until more has gone out than a loopback connection buffers (about 4 MB),
  // so that one frame goes out in part.
  constexpr int unread_frames = 400;
  constexpr size_t checked_frames = 400;
  for (int waited = 0; frames_1 < unread_frames && waited < 2 * start_timeout_ms; waited += 10) usleep(10000);
  EXPECT_GE(frames_1, unread_frames) << "7539 stalled";
  size_t checked = 0;
  [&] {
    std::vector<uint8_t> bytes;
    for (; checked < checked_frames; ++checked) {
      if (!receive_line(&rc, 2, frame_bytes, &bytes, reply_timeout_ms)) return;
      const line_frame frame = decode_frame(bytes, 8);
      ASSERT_GE(frame.index, 0);
      ASSERT_LT(frame.index, L);
      ASSERT_EQ(frame.samples, std::vector<int32_t>(N, frame.index + 1)) << "frame " << checked << " on 7540";
    }
  }();
  EXPECT_EQ(checked, checked_frames);
  reading = false;
  const size_t off = stop_scan(&s.fw, s.control, from);
  reader_1.join();
  close_receiver(&rc);
  ASSERT_NE(off, std::string::npos);
  close_session(&s);
}

size_t address_space_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// The firmware is given room for a scan thread and its small buffers, but not for the 4 MB image.
TEST(ScanFaults, ImageThatCannotBeAllocatedEndsTheRunAndTheFirmwareServesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than any limit allows";
#endif
  if (probe_emulator[0] != '\0') GTEST_SKIP() << "the limit would bind the emulator, not the firmware";
  session s;
  ASSERT_NO_FATAL_FAILURE(open_session(&s));
  write_image(s.dir, column_number);
  const pid_t pid = s.fw.pid;
  rlimit before{};
  rlimit stack{};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, nullptr, &before), 0);
  ASSERT_EQ(prlimit(pid, RLIMIT_STACK, nullptr, &stack), 0);
  ASSERT_NE(stack.rlim_cur, RLIM_INFINITY);
  const size_t in_use = address_space_bytes(pid);
  ASSERT_GT(in_use, 0u);
  const rlimit tight{in_use + stack.rlim_cur + (3u << 20), before.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &tight, nullptr), 0);

  size_t from = console(&s.fw).size();
  apply_settings(s.control, {{1, 0}, {2, 8}, {12, 1}, {13, 1}});
  size_t off = wait_console(&s.fw, "emulator thread off", start_timeout_ms, from);
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &before, nullptr), 0);
  ASSERT_NE(off, std::string::npos);
  const std::string run = console(&s.fw).substr(from, off - from);
  EXPECT_NE(run.find("Warning, no memory for the emulated image: the run ends"), std::string::npos) << run;
  EXPECT_EQ(run.find("client initialized"), std::string::npos);
  EXPECT_EQ(run.find("close UDP client"), std::string::npos) << "endpoints closed that were never made";
  EXPECT_TRUE(line_reports(console_lines(run, 0)).empty());

  // With memory again, the next start request runs a whole scan.
  receiving_computer rc;
  ASSERT_TRUE(open_receiver(&rc, transport::udp));
  from = console(&s.fw).size();
  apply_settings(s.control, {{13, 1}});
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(receive_line(&rc, 1, 0, &bytes, start_timeout_ms));
  const line_frame frame = decode_frame(bytes, 8);
  EXPECT_EQ(frame.index, 0);
  EXPECT_EQ(frame.samples, std::vector<int32_t>(1024, 1));
  off = stop_scan(&s.fw, s.control, from);
  close_receiver(&rc);
  ASSERT_NE(off, std::string::npos);
  close_session(&s);
}

struct datagram_case {
  const char* name;
  int bits;
  int N;
  bool fits;  // frame of at most 65507 bytes
};

const datagram_case datagram_cases[] = {
    {"16_bit_largest_datagram", 16, 32752, true},   // 65506 bytes
    {"16_bit_one_point_more", 16, 32753, false},    // 65508 bytes
    {"8_bit_largest_datagram", 8, 65506, true},     // 65507 bytes
    {"8_bit_one_point_more", 8, 65507, false},      // 65508 bytes
};

TEST(ScanFaults, UdpFrameLongerThanADatagramIsAnnouncedAndTheRunGoesOn) {
  session s;
  ASSERT_NO_FATAL_FAILURE(open_session(&s));
  write_image(s.dir, column_number);
  for (const datagram_case& dc : datagram_cases) {
    SCOPED_TRACE(dc.name);
    receiving_computer rc;
    ASSERT_TRUE(open_receiver(&rc, transport::udp));
    const size_t from = console(&s.fw).size();
    apply_settings(s.control, {{1, 0}, {2, dc.bits}, {5, dc.N >> 8}, {6, dc.N & 0xff}, {12, 1}, {13, 1}});
    const size_t frame_bytes = static_cast<size_t>(dc.N + 1) * (dc.bits / 8);
    std::vector<uint8_t> bytes;
    if (dc.fits) {
      for (int port : {1, 2}) {
        ASSERT_TRUE(receive_line(&rc, port, frame_bytes, &bytes, start_timeout_ms));
        ASSERT_EQ(bytes.size(), frame_bytes);
        // Points beyond the image's 16384 samples carry zeros.
        const line_frame frame = decode_frame(bytes, dc.bits);
        std::vector<int32_t> expected(static_cast<size_t>(dc.N), 0);
        std::fill(expected.begin(), expected.begin() + 16384, frame.index + 1);
        EXPECT_EQ(frame.samples, expected);
      }
    } else {
      ASSERT_TRUE(wait_reports(&s.fw, from, 10, start_timeout_ms)) << "the run did not go on";
      EXPECT_FALSE(receive_line(&rc, 1, frame_bytes, &bytes, 200));
      EXPECT_FALSE(receive_line(&rc, 2, frame_bytes, &bytes, 200));
    }
    const size_t off = stop_scan(&s.fw, s.control, from);
    close_receiver(&rc);
    ASSERT_NE(off, std::string::npos);
    const std::string run = console(&s.fw).substr(from, off - from);
    const std::string warning = "Warning, a line frame of " + std::to_string(frame_bytes) +
                                " bytes is longer than one UDP datagram (65507 bytes)";
    EXPECT_EQ(count_of(run, warning), dc.fits ? 0u : 1u) << run.substr(0, 600);
    if (!dc.fits) {
      EXPECT_LT(run.find(warning), run.find("client initialized"));
    }
  }
  close_session(&s);
}

}  // namespace
