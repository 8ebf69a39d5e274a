// What a replay of a large recording costs: 255 lines of 16383 samples at 16 bits (32 KiB a row),
// some 240 sweeps, about 2 GB, written by the recording sink straight (no firmware), then replayed
// by the real `probe_client view --replay`: how long it takes to serve the recording (its page's
// state with the replay in it), with the recording's pages in the system's cache and with them
// dropped; how long the index of its sweeps takes to be whole; a seek to the last sweep; and the
// tool's peak memory while it plays the whole recording as fast as possible to a page.
//
//   build/bench/replay_bench [DIR] [SWEEPS]     (default: a directory under /tmp, 240 sweeps)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "link/client_settings.h"
#include "receive/client_sweep.h"
#include "receive/receive_pipeline.h"
#include "sinks/recording/recording.h"
#include "sinks/recording/recording_files.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

// A field of /proc/PID/status in MB (VmRSS, VmHWM).
double status_mb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  return 0;
}

int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request, "Connection: close"; the answer's body, empty when none came.
std::string ask(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "") {
  const int fd = connect_to(port);
  if (fd < 0) return "";
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return "";
  }
  std::string answer;
  char chunk[65536];
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<size_t>(n));
  close(fd);
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

nlohmann::json state(uint16_t port) { return nlohmann::json::parse(ask(port, "GET", "/api/state"), nullptr, false); }

// A page that takes every message the tool sends until it closes: the lines flow as to a browser.
void read_page(uint16_t port, std::atomic<uint64_t>* bytes) {
  const int fd = connect_to(port);
  if (fd < 0) return;
  const std::string here = "127.0.0.1:" + std::to_string(port);
  const std::string open = "GET /ws HTTP/1.1\r\nHost: " + here + "\r\nOrigin: http://" + here +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  send(fd, open.data(), open.size(), MSG_NOSIGNAL);
  char chunk[1 << 16];
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) *bytes += static_cast<uint64_t>(n);
  close(fd);
}

struct view_process {
  pid_t pid = -1;
  uint16_t port = 0;
  double served_s = 0;  // from the start to a state with the replay in it
};

// Starts the view on the recording; waits for its address, then for a state that holds the replay.
view_process start_view(const std::string& client, const std::string& dir, const std::string& log) {
  view_process v;
  const auto started = clock_type::now();
  v.pid = fork();
  if (v.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDERR_FILENO);
    dup2(out, STDOUT_FILENO);
    execl(client.c_str(), client.c_str(), "view", "--replay", dir.c_str(), "--listen", "127.0.0.1:0", "--record-dir",
          fs::path(dir).parent_path().c_str(), nullptr);
    _exit(127);
  }
  while (seconds_since(started) < 60) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    unsigned port = 0;
    const size_t at = text.find("open http://127.0.0.1:");
    if (at != std::string::npos && std::sscanf(text.c_str() + at, "open http://127.0.0.1:%u/", &port) == 1) {
      v.port = static_cast<uint16_t>(port);
      const nlohmann::json s = state(v.port);
      if (s.is_object() && s["replay"].is_object()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  v.served_s = seconds_since(started);
  return v;
}

void stop_view(view_process* v) {
  kill(v->pid, SIGINT);
  int status = 0;
  waitpid(v->pid, &status, 0);
}

// The recording's pages out of the system's cache, as on a computer that has not read it lately.
void drop_cached(const std::string& dir) {
  for (const char* name : {recording_lines_file, recording_times_file, recording_meta_file}) {
    const int fd = open((fs::path(dir) / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : (fs::temp_directory_path() / "replay-bench").string();
  const uint64_t sweeps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 240;
  const std::string client = PROBE_CLIENT_PATH;
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string dir = root + "/large";
  fs::create_directories(dir);

  // 255 lines of 16383 points at 16 bits, at the pace the firmware's largest frames take (some
  // 4 ms a line over TCP): the recording sink writes it as a page's Record would.
  probe_settings s = probe_settings_defaults();
  s.data[number_of_line] = 255;
  s.data[number_of_point_msb] = 16383 >> 8;
  s.data[number_of_point_lsb] = 16383 & 0xFF;
  s.data[decimation] = 8;
  s.data[start] = 1;
  const run_info info = run_info_of(s);
  const uint64_t rows = sweeps * 255;
  {
    recording_options o;
    o.dir = dir;
    const steady::time_point zero = steady::now();
    o.zero = recording_zero{zero, std::chrono::system_clock::now()};
    std::string error;
    auto rec = recording::open(dir_open(dir), o, info, [] { return run_progress{}; }, &error);
    if (!rec) {
      std::fprintf(stderr, "replay_bench: %s\n", error.c_str());
      return 1;
    }
    const auto t = clock_type::now();
    std::vector<uint8_t> frame(info.frame_size);
    for (uint64_t place = 0; place < rows; ++place) {
      frame[0] = static_cast<uint8_t>(sequence_line(place, 255));  // the line number's high byte stays 0
      for (size_t j = 2; j < frame.size(); ++j) frame[j] = static_cast<uint8_t>((place + j) * 2654435761u >> 24);
      const auto at = zero + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(place * 0.004));
      rec->take_line({0, place, frame.data(), at});
      if (rec->failed()) {
        std::fprintf(stderr, "replay_bench: %s\n", rec->failure().c_str());
        return 1;
      }
    }
    std::printf("recording written: %llu rows of %zu bytes (%.2f GB) in %.1f s, %.0f s of recorded time\n",
                static_cast<unsigned long long>(rows), info.frame_size, rows * info.frame_size / 1e9, seconds_since(t),
                rows * 0.004);
    // Left as a kill would leave it: a replay takes it as it is.
  }

  for (const bool cached : {true, false}) {
    if (!cached) drop_cached(dir);
    view_process v = start_view(client, dir, root + "/view.log");
    if (v.port == 0) {
      std::fprintf(stderr, "replay_bench: the view did not serve the recording\n");
      return 1;
    }
    const auto since = clock_type::now();
    nlohmann::json st = state(v.port);
    while (!st["replay"]["indexed"].get<bool>() && seconds_since(since) < 120) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      st = state(v.port);
    }
    const double indexed_s = seconds_since(since);
    std::printf("%s: served in %.3f s (under 1 s wanted), its %llu sweeps indexed %.3f s later, RSS %.1f MB\n",
                cached ? "in the cache " : "out of cache", v.served_s,
                static_cast<unsigned long long>(st["replay"]["last_sweep"].get<uint64_t>() + 1), indexed_s,
                status_mb(v.pid, "VmRSS:"));
    if (cached) {
      const auto seek = clock_type::now();
      ask(v.port, "POST", "/api/replay", "{\"seek\": " + std::to_string(st["replay"]["last_sweep"].get<uint64_t>()) + "}");
      std::printf("a seek to the last sweep, shown whole: %.3f s\n", seconds_since(seek));
      std::atomic<uint64_t> page_bytes{0};
      std::thread page(read_page, v.port, &page_bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ask(v.port, "POST", "/api/replay", R"({"seek": 0})");
      const auto play = clock_type::now();
      ask(v.port, "POST", "/api/replay", R"({"speed": "max", "play": true})");
      double peak = 0;
      while (!state(v.port)["replay"]["ended"].get<bool>() && seconds_since(play) < 600) {
        peak = std::max(peak, status_mb(v.pid, "VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const double played_s = seconds_since(play);
      std::printf("played whole as fast as possible to a page: %.1f s (%.0f lines/s, %.0f MB to the page), "
                  "RSS at most %.1f MB (peak %.1f MB by the kernel's count; under 200 MB wanted)\n",
                  played_s, rows / played_s, page_bytes.load() / 1e6, peak, status_mb(v.pid, "VmHWM:"));
      stop_view(&v);
      page.join();
    } else {
      stop_view(&v);
    }
  }
  fs::remove_all(root);
  return 0;
}
