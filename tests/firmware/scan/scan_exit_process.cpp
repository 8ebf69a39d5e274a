// Every way the process can end during a scan, forced while the motor is enabled and the generator
// plays the ramp: on the board the pins keep their last level after the process, so each must
// leave the board safe (motor disabled, generator off, board released) and still end with the
// status and text it always had. The cases run side by side, each firmware in a network of its own.

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "exit_faults_path.h"
#include "probe_paths.h"
#include "scan_support.h"

namespace {

// Far longer than every step of the shutdown that leads to the exit (about 3 s): the call never
// returns before the process ends, and a run that passes does not wait for it.
constexpr int held_ms = 15000;
const std::string held_first_line = "RP_SIM_STALL=rp_AcqStart:" + std::to_string(held_ms);
// What the board's trace says, written out at once, when the call begins to stall.
const std::string stall_remark = "# rp_AcqStart stalls for " + std::to_string(held_ms) + " ms";

struct scan_under_test {
  firmware_process* fw;
  int* control;
  size_t started;  // console offset at the start request
  std::string trace;
};

// The console's last line is the exit's when the scan's set-up has printed all it prints.
void wait_set_up(const scan_under_test& s) {
  ASSERT_NE(wait_console(s.fw, "client initialized", start_timeout_ms, s.started), std::string::npos);
}

// The scan is inside the stalled board call (a console line before it would not say so).
void wait_held(const scan_under_test& s) {
  ASSERT_TRUE(wait_trace_line(s.trace, stall_remark, start_timeout_ms))
      << "the scan never reached the stalled call:\n" << console(s.fw).substr(s.started);
}

void leave(const scan_under_test& s) {
  close(*s.control);
  *s.control = -1;
}

void signal_twice(const scan_under_test& s) {
  wait_held(s);
  const size_t mark = console(s.fw).size();
  ASSERT_EQ(kill(s.fw->pid, SIGTERM), 0);
  // Taken: two at once would be one pending signal.
  ASSERT_NE(wait_console(s.fw, "SIGTERM received", reply_timeout_ms, mark), std::string::npos);
  ASSERT_EQ(kill(s.fw->pid, SIGTERM), 0);
}

enum class ending { exit_status, stop_signal, crash };

struct exit_case {
  std::string name;
  std::vector<std::string> env;  // the fault: PROBE_EXIT_FAULT for a system call, RP_SIM_* for the board
  transport kind;
  std::function<void(const scan_under_test&)> force;  // after the start request
  int status;
  std::string err;        // standard error, all of it
  std::string last_line;  // the console's last line before the exit
  ending how;
  bool held = false;  // the exit comes while the scan is held in a board call
};

// The signals the crash handler takes, each raised by the board library in the first line's read.
const std::pair<int, const char*> crash_signals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"}};

std::vector<exit_case> exit_cases() {
  std::vector<exit_case> cases = {
      {"socket() fails for a UDP line stream", {"PROBE_EXIT_FAULT=udp_socket"}, transport::udp,
       [](const scan_under_test&) {}, EMFILE, std::string("socket() client: ") + std::strerror(EMFILE) + "\n",
       "init UDP client", ending::exit_status},
      {"accept fails while a scan outlives its control client", {"PROBE_EXIT_FAULT=accept=2"}, transport::tcp,
       [](const scan_under_test& s) {
         wait_set_up(s);
         leave(s);
       },
       EINVAL, std::string("accept(): ") + std::strerror(EINVAL) + "\n", "i loop 13 on 14", ending::exit_status},
      {"the next client's settings thread cannot be created", {"PROBE_EXIT_FAULT=settings_thread=2"},
       transport::tcp,
       [](const scan_under_test& s) {
         wait_set_up(s);
         leave(s);
         // Waits in the listening queue until the first client's thread has let it go.
         ASSERT_NO_FATAL_FAILURE(connect_greeted(s.control));
       },
       EAGAIN, std::string("pthread_create(): ") + std::strerror(EAGAIN) + "\n", "settings sent", ending::exit_status},
      {"the control connection's shutdown fails while the scan is held in a board call",
       {"PROBE_EXIT_FAULT=control_shutdown", held_first_line}, transport::tcp,
       [](const scan_under_test& s) {
         wait_held(s);
         apply_settings(*s.control, {{17, 1}});
       },
       1, std::string("shutdown server: ") + std::strerror(EINVAL) + "\n",
       "red pitaya is running, killing data thread properly", ending::exit_status, true},
      {"a second SIGTERM while the scan is held in a board call", {held_first_line}, transport::tcp, signal_twice,
       128 + SIGTERM, "", "SIGTERM received: shutting down as for an end frame", ending::stop_signal, true},
  };
  for (const auto& [number, name] : crash_signals)
    cases.push_back({std::string("the board library dies of ") + name,
                     {"RP_SIM_CRASH=rp_AcqGetLatestDataV:" + std::to_string(number)}, transport::tcp,
                     [](const scan_under_test&) {}, 128 + number, "", "client initialized", ending::crash});
  return cases;
}

// Standard error as the firmware wrote it: under an emulator, without the emulator's own report
// of the signal its guest died of.
std::string firmware_err(firmware_process* fw) {
  const std::string err = console_err(fw);
  if (probe_emulator[0] == '\0') return err;
  std::string kept;
  for (const std::string& line : console_lines(err, 0))
    if (line.rfind("qemu: uncaught target signal", 0) != 0) kept += line + "\n";
  return kept;
}

std::string last_line_but(const std::string& text, const std::set<std::string>& noise) {
  const std::vector<std::string> lines = console_lines(text, 0);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line)
    if (!noise.contains(*line)) return *line;
  return "";
}

void run_exit_case(const exit_case& c) {
  SCOPED_TRACE(c.name);
  const std::string dir = make_workdir();
  const std::string trace = dir + "/board.txt";
  firmware_process fw;
  fw.binary = probe_server_exit_faults_path;
  std::vector<std::string> env = c.env;
  env.push_back("RP_SIM_TRACE=" + trace);
  if (c.how == ending::crash) {
    // The crash handler's board calls are the simulated board's, which allocate for its trace
    // where the board writes registers: not the firmware's to answer for.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    env.push_back(std::string("TSAN_OPTIONS=") + (tsan != nullptr ? tsan : "") + ":report_signal_unsafe=0");
  }
  ASSERT_TRUE(start_firmware(&fw, dir, env));
  int control = -1;
  ASSERT_NO_FATAL_FAILURE(connect_greeted(&control));
  receiving_computer rc;
  ASSERT_TRUE(open_receiver(&rc, c.kind));
  const size_t started = console(&fw).size();
  // Measured 16-bit lines: no line report, so the console ends where the exit came.
  apply_settings(control, {{1, c.kind == transport::tcp ? 1 : 0}, {13, 1}});
  std::jthread drain;
  if (c.kind == transport::tcp) {
    ASSERT_TRUE(accept_streams(&rc, start_timeout_ms));
    drain = std::jthread([&rc] {
      peer_closes(rc.stream_1, 2 * start_timeout_ms);
      peer_closes(rc.stream_2, start_timeout_ms);
    });
  }
  ASSERT_NO_FATAL_FAILURE(c.force({&fw, &control, started, trace}));

  const int status = wait_exit(&fw, 2 * start_timeout_ms);
  if (drain.joinable()) drain.join();
  close_receiver(&rc);
  if (control >= 0) close(control);
  EXPECT_EQ(status, c.status) << console(&fw).substr(started) << console_err(&fw);
  EXPECT_EQ(firmware_err(&fw), c.err);
  // Lines of main and of the settings thread that left may come after the one the exit follows.
  EXPECT_EQ(last_line_but(console(&fw), {"waiting", "exit thread settings"}), c.last_line);
  expect_board_left_safe(trace, c.how == ending::exit_status);
  if (c.held) {
    const std::vector<std::string> lines = read_lines(trace);
    const auto stall = std::find(lines.begin(), lines.end(), stall_remark);
    EXPECT_EQ(std::find(stall, lines.end(), "rp_AcqStart"), lines.end()) << "the stalled call returned before the exit";
  }
}

TEST(ScanExit, EveryExitDuringAScanLeavesTheBoardSafeWithItsStatusAndText) {
  std::vector<std::function<void()>> jobs;
  for (const exit_case& c : exit_cases()) jobs.push_back([c] { run_exit_case(c); });
  run_side_by_side(jobs);
}

}  // namespace
