// scripts/run.sh checks the control port before it builds or starts anything: when a process
// holds it, the script names that process, says how a firmware is stopped and exits 3.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "probe_paths.h"
#include "process_harness.h"

namespace {

// The check takes a fraction of a second; a script that wrongly went on to build runs far longer.
constexpr int script_timeout_ms = 60000;

struct script_run {
  int status = -1;  // exit code; 128 + signal; -1 when it ran past the timeout
  std::string output;
};

// Runs scripts/run.sh with standard output and error in one pipe, in a process group of its own so
// that a script gone on past the check is ended with all it started.
script_run run_script() {
  script_run run;
  int out[2];
  if (pipe(out) != 0) return run;
  const std::string script = std::string(probe_source_dir) + "/scripts/run.sh";
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    // The script must find the port held by the test, not by a socket it inherited.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return run;
  }
  setpgid(pid, pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(script_timeout_ms);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      timed_out = true;
      break;
    }
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  if (timed_out) kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!timed_out) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string stop_hint() {
  const char* prefix = std::getenv("PROBE_BUILD_PREFIX");
  return std::string(prefix != nullptr && prefix[0] != '\0' ? prefix : "build") + "/tools/probe_client settings --end";
}

// Refused with status 3, naming the holder, and nothing started: a firmware started anyway would
// also exit 3, but with its own bind error. The advice names settings --end only where no control
// client holds the firmware; otherwise the client and how a live view shuts the firmware down.
void expect_refused(const script_run& run, pid_t holder, const std::string& holder_command, pid_t client = -1) {
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_NE(run.output.find("port 7538, the firmware's control port, is taken"), std::string::npos) << run.output;
  const std::string held_by = "held by PID " + std::to_string(holder) + ": ";
  const size_t line = run.output.find(held_by);
  ASSERT_NE(line, std::string::npos) << run.output;
  const std::string command = run.output.substr(line + held_by.size(), run.output.find('\n', line) - line - held_by.size());
  EXPECT_NE(command.find(holder_command), std::string::npos) << run.output;
  if (client < 0) {
    EXPECT_NE(run.output.find("stops with: " + stop_hint() + "\n"), std::string::npos) << run.output;
  } else {
    EXPECT_NE(run.output.find("its control client is PID " + std::to_string(client) + ": "), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("settings --end waits in vain"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("curl -X POST http://127.0.0.1:8080/api/end"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("then: " + stop_hint() + "\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("stops with: "), std::string::npos) << run.output;
  }
  EXPECT_EQ(run.output.find("starting the firmware"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("error using bind()"), std::string::npos) << run.output;
}

TEST(RunScript, PortHeldByAnotherProgramIsNamedAndNothingStarts) {
  const int holder = listen_tcp(test_control_port);
  ASSERT_GE(holder, 0);
  expect_refused(run_script(), getpid(), "run_script_process");
  close(holder);
}

TEST(RunScript, RunningFirmwareIsNamedAndKeepsServing) {
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw)) << console(&fw) << console_err(&fw);
  expect_refused(run_script(), fw.pid, "srcbin/server");
  const int fd = connect_control();
  ASSERT_GE(fd, 0);
  settings_frame greeting{};
  EXPECT_TRUE(read_exact(fd, greeting.data(), greeting.size()));
  EXPECT_EQ(shutdown_firmware(&fw, fd), 0);
  close(fd);
}

// A control client (here the test itself, as a live view would) holds the firmware: settings --end
// would wait for a greeting that does not come, so the advice says how to shut it down instead.
TEST(RunScript, FirmwareHeldByAControlClientIsNamedWithHowToShutItDown) {
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw)) << console(&fw) << console_err(&fw);
  const int holder = connect_control();
  ASSERT_GE(holder, 0);
  settings_frame greeting{};
  ASSERT_TRUE(read_exact(holder, greeting.data(), greeting.size()));
  expect_refused(run_script(), fw.pid, "srcbin/server", getpid());
  EXPECT_EQ(shutdown_firmware(&fw, holder), 0);
  close(holder);
}

}  // namespace
