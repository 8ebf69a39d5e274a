// What the OpenIGTLink pictures cost the real probe_client: scans of the real firmware on the
// simulated board, once with no viewer and once with one viewer (written with the OpenIGTLink
// library) taking every picture, the tool's CPU read from /proc over the same stretch of each.
// Prints per case the CPU in % of one core, the sweeps and the pictures per second the viewer got.
//
//   bmode_bench_igtl [--client PATH] [--seconds N]
//
// --client times another build's probe_client (say, one from before a change). As root it runs in
// a network namespace of its own, so the fixed ports do not meet anyone else's.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
  double pictures_per_s = 0;
  long superseded = 0;
};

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

outcome run_case(const std::string& client, const std::string& dir, const bench_case& c, bool viewer, int seconds) {
  outcome o;
  const std::string rec = dir + "/rec";
  fs::remove_all(rec);
  std::vector<std::string> args = {"scan", "--defaults"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  for (const std::string& a : {std::string("--seconds"), std::to_string(seconds + settle_seconds + 1),
                               std::string("--out"), rec, std::string("--igtl-port"), std::to_string(igtl_port)})
    args.push_back(a);
  fs::remove(dir + "/client.err");  // not the last run's
  const pid_t pid = spawn(client, args, dir);
  igtl_viewer watcher;
  std::atomic<int> pictures{0};
  std::thread reader;
  if (viewer) {
    // The library says so on standard error for every refused try: connect once the server listens.
    const std::string announced = "OpenIGTLink server on TCP port";
    for (int waited = 0; waited < start_timeout_ms; waited += 10) {
      std::ifstream err(dir + "/client.err");
      if (std::string((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>()).find(announced) !=
          std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!watcher.connect(igtl_port, start_timeout_ms)) {
      std::fprintf(stderr, "bmode_bench_igtl: the viewer could not connect\n");
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return o;
    }
    reader = std::thread([&] {
      for (igtl_received m; watcher.read_one(&m);)
        if (m.type == "IMAGE") pictures.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
  const double cpu_before = cpu_seconds(pid);
  const int pictures_before = pictures.load();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu_after = cpu_seconds(pid);
  const int pictures_after = pictures.load();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = 0;
  waitpid(pid, &status, 0);
  if (reader.joinable()) reader.join();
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
  o.pictures_per_s = (pictures_after - pictures_before) / wall;
  o.superseded = igtl.is_object() ? igtl.value("sweeps_superseded", 0L) : 0;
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
      {"fastest line rate (emulated, 8 bits, 64 x 1024)", {"--emulated", "--bits", "8"}},
      {"255 x 16383 (measured, 16 bits)", {"--measured", "--bits", "16", "--lines", "255", "--points", "16383"}},
  };
  std::printf("bmode_bench_igtl: %s, %d s per run; load %s\n", client.c_str(), seconds, load_average().c_str());
  std::printf("%-50s %8s %8s %10s %10s %10s\n", "case", "viewer", "CPU %", "sweeps/s", "pictures/s", "superseded");
  for (const bench_case& c : cases) {
    outcome without = run_case(client, dir, c, false, seconds);
    outcome with = run_case(client, dir, c, true, seconds);
    std::printf("%-50s %8s %8.1f %10.2f %10s %10s\n", c.name, "none", without.cpu_percent, without.sweeps_per_s, "-", "-");
    std::printf("%-50s %8s %8.1f %10.2f %10.2f %10ld\n", "", "one", with.cpu_percent, with.sweeps_per_s,
                with.pictures_per_s, with.superseded);
    std::printf("%-50s %8s %+8.1f\n", "", "costs", with.cpu_percent - without.cpu_percent);
  }
  shutdown_firmware(&fw);
  stop_firmware(&fw);
  fs::remove_all(dir);
  return 0;
}
