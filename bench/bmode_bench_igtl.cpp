// What the OpenIGTLink pictures cost the real probe_client: scans of the real firmware on the
// simulated board without the server (the bare receive path), with it and no viewer, with one
// viewer and with eight (written with the OpenIGTLink library) taking every picture, the tool's
// CPU read from /proc over the same stretch of each. Cases: the defaults' lines (8-bit emulated,
// 64 lines over 60 degrees, some 1,130 a second), the firmware's fastest (the same over 255 lines
// of one motor step, some 26,600 a second), and the largest frames. Prints per case the CPU in %
// of one core, the sweeps and the pictures per second each viewer got, and how old a picture's
// sweep was when the viewer had it (median and largest).
//
//   bmode_bench_igtl [--client PATH] [--seconds N]
//
// --client times another build's probe_client (say, one from before a change). As root it runs in
// a network namespace of its own, so the fixed ports do not meet anyone else's.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "igtl_viewer.h"
#include "image_paths.h"
#include "process_harness.h"
#include "probe_client_path.h"

namespace {

namespace fs = std::filesystem;
constexpr int igtl_port = 18944;
constexpr int settle_seconds = 3;  // homing, the first sweeps, the first picture's table

struct bench_case {
  const char* name;
  std::vector<std::string> options;
};

struct outcome {
  double cpu_percent = -1;
  double sweeps_per_s = 0;
  double pictures_per_s = 0;  // per viewer
  long superseded = 0;
  double age_median_ms = 0, age_max_ms = 0;  // from the sweep's last line to the viewer
};

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int k = 3; k < 14; ++k) fields >> skip;  // state .. cmajflt
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t spawn(const std::string& client, const std::vector<std::string>& args, const std::string& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = open((dir + "/client.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((dir + "/client.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<std::string> text = {client};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// `viewers` < 0: no OpenIGTLink server at all.
outcome run_case(const std::string& client, const std::string& dir, const bench_case& c, int viewers, int seconds) {
  outcome o;
  const std::string rec = dir + "/rec";
  fs::remove_all(rec);
  std::vector<std::string> args = {"scan", "--defaults"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  for (const std::string& a : {std::string("--seconds"), std::to_string(seconds + settle_seconds + 1),
                               std::string("--out"), rec})
    args.push_back(a);
  if (viewers >= 0)
    for (const std::string& a : {std::string("--igtl-port"), std::to_string(igtl_port)}) args.push_back(a);
  fs::remove(dir + "/client.err");  // not the last run's
  const pid_t pid = spawn(client, args, dir);
  std::vector<igtl_viewer> watchers(static_cast<size_t>(std::max(viewers, 0)));
  std::atomic<int> pictures{0};
  std::atomic<bool> measuring{false};
  std::mutex ages_lock;
  std::vector<double> ages;
  std::vector<std::thread> readers;
  if (viewers > 0) {
    // The library says so on standard error for every refused try: connect once the server listens.
    const std::string announced = "OpenIGTLink server on ";
    for (int waited = 0; waited < start_timeout_ms; waited += 10) {
      std::ifstream err(dir + "/client.err");
      if (std::string((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>()).find(announced) !=
          std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (igtl_viewer& watcher : watchers) {
      if (!watcher.connect(igtl_port, start_timeout_ms)) {
        std::fprintf(stderr, "bmode_bench_igtl: a viewer could not connect\n");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return o;
      }
    }
    for (igtl_viewer& watcher : watchers) {
      readers.emplace_back([&] {
        for (igtl_received m; watcher.read_one(&m);) {
          if (m.type != "IMAGE" || !measuring.load()) continue;
          pictures.fetch_add(1);
          const std::lock_guard<std::mutex> hold(ages_lock);
          ages.push_back(1e3 * (now_s() - m.stamp));
        }
      });
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
  const double cpu_before = cpu_seconds(pid);
  measuring.store(true);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu_after = cpu_seconds(pid);
  measuring.store(false);
  const int pictures_after = pictures.load();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = 0;
  waitpid(pid, &status, 0);
  for (std::thread& r : readers) r.join();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bmode_bench_igtl: %s ended with status %d\n", c.name, status);
    return o;
  }
  std::ifstream in(rec + "/meta.json");
  const nlohmann::json meta = nlohmann::json::parse(in, nullptr, false);
  const auto& igtl = meta["igtl"];
  const long sweeps = meta.value("sweeps_complete", 0L);
  const double run_seconds = seconds + settle_seconds + 1;
  o.cpu_percent = cpu_before < 0 || cpu_after < 0 ? -1 : 100.0 * (cpu_after - cpu_before) / wall;
  o.sweeps_per_s = static_cast<double>(sweeps) / run_seconds;
  o.pictures_per_s = viewers > 0 ? pictures_after / wall / viewers : 0;
  o.superseded = igtl.is_object() ? igtl.value("sweeps_superseded", 0L) : 0;
  if (!ages.empty()) {
    std::sort(ages.begin(), ages.end());
    o.age_median_ms = ages[ages.size() / 2];
    o.age_max_ms = ages.back();
  }
  return o;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  // The firmware's ports are fixed: as root, a network of our own (the harness moves there as it
  // loads, when asked to).
  const char* own = std::getenv("PROBE_TEST_OWN_NETWORK");
  if (getuid() == 0 && (own == nullptr || std::strcmp(own, "1") != 0)) {
    setenv("PROBE_TEST_OWN_NETWORK", "1", 1);
    execv("/proc/self/exe", argv);
  }
  std::string client = probe_client_path;
  int seconds = 10;
  for (int k = 1; k + 1 < argc; k += 2) {
    if (std::strcmp(argv[k], "--client") == 0) client = argv[k + 1];
    if (std::strcmp(argv[k], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[k + 1]));
  }
  const std::string dir = (fs::temp_directory_path() / ("bmode_bench_igtl_" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  if (std::system((std::string(image_maker_path) + " " + dir + "/image_hand.txt >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "bmode_bench_igtl: the image maker failed\n");
    return 1;
  }
  firmware_process fw;
  if (!start_firmware(&fw, dir)) {
    std::fprintf(stderr, "bmode_bench_igtl: the firmware did not start\n%s", console(&fw).c_str());
    return 1;
  }
  const bench_case cases[] = {
      {"defaults' rate (emulated, 8 bits, UDP, 64 x 1024)", {"--emulated", "--bits", "8", "--udp"}},
      {"fastest rate (emulated, 8 bits, UDP, 255 x 1024)",
       {"--emulated", "--bits", "8", "--udp", "--lines", "255", "--angle", "10"}},
      {"255 x 16383 (measured, 16 bits)", {"--measured", "--bits", "16", "--lines", "255", "--points", "16383"}},
  };
  std::printf("bmode_bench_igtl: %s, %d s per run; load %s\n", client.c_str(), seconds, load_average().c_str());
  std::printf("%-50s %8s %8s %9s %10s %10s %10s %10s\n", "case", "viewers", "CPU %", "over bare", "sweeps/s",
              "pictures/s", "superseded", "age ms p50/max");
  for (const bench_case& c : cases) {
    const outcome bare = run_case(client, dir, c, -1, seconds);
    std::printf("%-50s %8s %8.1f %9s %10.2f\n", c.name, "no server", bare.cpu_percent, "", bare.sweeps_per_s);
    for (const int viewers : {0, 1, 8}) {
      const outcome o = run_case(client, dir, c, viewers, seconds);
      std::printf("%-50s %8d %8.1f %+9.1f %10.2f %10.2f %10ld %6.0f/%.0f\n", "", viewers, o.cpu_percent,
                  o.cpu_percent - bare.cpu_percent, o.sweeps_per_s, o.pictures_per_s, o.superseded, o.age_median_ms,
                  o.age_max_ms);
    }
  }
  shutdown_firmware(&fw);
  stop_firmware(&fw);
  fs::remove_all(dir);
  return 0;
}
