// The live view's ports under hostile peers: the real firmware scanning (emulated 16-bit lines over
// UDP, about 280 a second), the real tool with its page and its OpenIGTLink port, and a table of
// attacks over loopback, each bounded in count and time. After each: the tool is alive, its memory
// within a bound, its serving threads idle again, the page answers and the lines still arrive at
// the scan's rate: over UDP the firmware sends at its own pace and reports every line, so a tool
// that stalled would lose them, whatever pace a loaded machine gives the firmware. Figures go to
// the test's output. The same attacks meet a view that replays a recording (in a loop, at its
// recorded pace, no firmware), whose pace is its own clock's: a row played late counts as lost.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client_support.h"
#include "process_harness.h"
#include "replay_fixtures.h"
#include "tool_process_test.h"
#include "receive/receive_pipeline.h"
#include "view/snapshot.h"
#include "view/web_checks.h"
#include "view/web_requests.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr uint16_t igtl_port = 18944;
// The tool's memory after an attack may exceed what it held before by this much at most (the
// attacks offered it hundreds of megabytes).
constexpr double rss_margin_mb = 48;
// The threads that serve peers (all but the receiving one) use less of a core than this once the
// attack is over; and the whole tool, once the scan has stopped.
constexpr double idle_cpu_percent = 1.0;
// Lines the tool counts against those the firmware reports sent over the same time.
constexpr double rate_kept = 0.8;
// ThreadSanitizer slows every access and keeps shadow memory for what it touched: there the
// attacks and the answers are checked, and the figures printed but not held to the bounds.
#if defined(__SANITIZE_THREAD__)
constexpr bool figures_hold = false;
#else
constexpr bool figures_hold = true;
#endif

// A socket of the test's, closed when it goes.
struct peer {
  int fd = -1;
  peer() = default;
  explicit peer(int f) : fd(f) {}
  peer(peer&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  peer& operator=(peer&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~peer() {
    if (fd >= 0) close(fd);
  }
};

// A connection to the tool, its sends and receives bounded to `timeout_s` each.
peer connect_to(uint16_t port, int timeout_s = 5) {
  peer p(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval bound{timeout_s, 0};
  setsockopt(p.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  setsockopt(p.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (connect(p.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return peer();
  return p;
}

// Sends what the peer takes; false once it refuses (closed, reset, or nothing taken for 5 s).
bool offer(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// What came back until the tool closed (or the connection's timeout passed with nothing): the status of its answer, 0 for none.
struct answer {
  int status = 0;
  std::string text;
  std::string body() const {
    const size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? "" : text.substr(end + 4);
  }
};
answer read_answer(int fd) {
  answer a;
  char chunk[65536];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    a.text.append(chunk, static_cast<size_t>(n));
  }
  if (a.text.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(a.text.c_str() + 9);
  return a;
}

// One request on a fresh connection, "Connection: close"; `headers` go after Host (the address
// served, or `host`).
answer ask(uint16_t port, const std::string& method, const std::string& target, const std::string& headers = "",
           const std::string& body = "", const std::string& host = "", int timeout_s = 5) {
  peer p = connect_to(port, timeout_s);
  if (p.fd < 0) return {};
  const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
  offer(p.fd, method + " " + target + " HTTP/1.1\r\nHost: " + h + "\r\n" + headers +
                  "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  return read_answer(p.fd);
}

// CPU seconds used so far, by the whole process or by its threads other than the main one.
double cpu_seconds(pid_t pid, bool serving_threads_only) {
  return threads_cpu_seconds(pid, [&](pid_t thread, const std::string&) { return !serving_threads_only || thread != pid; });
}

double cpu_percent(pid_t pid, bool serving_threads_only, std::chrono::milliseconds over) {
  const double before = cpu_seconds(pid, serving_threads_only);
  const auto t0 = clock_type::now();
  std::this_thread::sleep_for(over);
  const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  return 100.0 * (cpu_seconds(pid, serving_threads_only) - before) / seconds;
}

// The peak of the tool's memory while `attack` runs, sampled every 20 ms.
double peak_rss_during(pid_t pid, const std::function<void()>& attack) {
  std::atomic<bool> done{false};
  double peak = rss_mb(pid);
  std::thread watch([&] {
    while (!done.load()) {
      peak = std::max(peak, rss_mb(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  attack();
  done.store(true);
  watch.join();
  return std::max(peak, rss_mb(pid));
}

// A WebSocket handshake with our page's Origin; the connection, or none.
peer open_page(uint16_t port) {
  peer p = connect_to(port);
  const std::string here = "127.0.0.1:" + std::to_string(port);
  if (p.fd < 0 || !offer(p.fd, "GET /ws HTTP/1.1\r\nHost: " + here + "\r\nOrigin: http://" + here +
                                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"))
    return peer();
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && recv(p.fd, &c, 1, 0) == 1) head += c;
  return head.rfind("HTTP/1.1 101", 0) == 0 ? std::move(p) : peer();
}

// A masked text frame's header for `length` bytes (the mask is zero: the payload goes as it is).
std::string ws_frame_head(uint64_t length) {
  std::string h(1, '\x81');
  if (length < 126) {
    h += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    h += '\xFE';
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length & 0xFF);
  } else {
    h += '\xFF';
    for (int k = 7; k >= 0; --k) h += static_cast<char>((length >> (8 * k)) & 0xFF);
  }
  return h + std::string(4, '\0');
}

// A masked frame of `opcode` carrying `payload` (the mask is zero: the payload goes as it is).
std::string ws_frame(int opcode, const std::string& payload) {
  std::string f = ws_frame_head(payload.size());
  f[0] = static_cast<char>(0x80 | opcode);
  return f + payload;
}

// The next frame the tool sends a page: its opcode and payload; false once the connection ends
// or its receive timeout passes.
bool read_ws_frame(int fd, int* opcode, std::string* payload) {
  const auto take = [fd](void* into, size_t n) {
    return n == 0 || recv(fd, into, n, MSG_WAITALL) == static_cast<ssize_t>(n);
  };
  uint8_t head[2];
  if (!take(head, 2)) return false;
  uint64_t length = head[1] & 0x7F;
  const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (extra > 0) {
    uint8_t bytes[8];
    if (!take(bytes, static_cast<size_t>(extra))) return false;
    length = 0;
    for (int k = 0; k < extra; ++k) length = length << 8 | bytes[k];
  }
  *opcode = head[0] & 0x0F;
  payload->resize(length);
  return take(payload->data(), length);
}

// What the tool does about a page's message, read back from what it sends next: the code of the
// close frame it sends, or 0 when it answers a ping instead (the page is still served), -1 when
// the connection ends with neither.
int page_answer(int fd) {
  offer(fd, ws_frame(0x9, "still there?"));  // a close already sent is read all the same
  int opcode = 0;
  std::string payload;
  while (read_ws_frame(fd, &opcode, &payload)) {
    if (opcode == 0xA) return 0;
    if (opcode == 0x8) return payload.size() >= 2 ? static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]) : 1005;
  }
  return -1;
}

// A view that scans live, or (replaying) one that replays a recording of the same settings.
class hostile_view : public tool_process_test {
 public:
  hostile_view() : tool_process_test("hostile") {}

  void launch(const std::string& record_dir = "", const std::vector<std::string>& options = {}) {
    // ASan keeps what is freed (256 MB by default) to catch late uses: a small quarantine lets the
    // memory figures be the tool's own. The checks stay the same.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      setenv("ASAN_OPTIONS", (std::string(asan) + ":quarantine_size_mb=8").c_str(), 1);
    std::vector<std::string> args = {"--record-dir", record_dir.empty() ? work : record_dir, "--igtl-port",
                                     std::to_string(igtl_port)};
    if (replaying) {
      // 1000 rows of the start-up defaults' frames, 250 a second.
      std::string error;
      ASSERT_TRUE(write_test_recording(work + "/recorded", replay_test_run(64, 1024), frames_of(0, 1000), &error)) << error;
      args.insert(args.end(), {"--replay", work + "/recorded"});
    } else {
      ASSERT_NO_FATAL_FAILURE(start_firmware_here(image_file::tests));
      args.insert(args.end(), {"--defaults", "--emulated", "--udp"});
    }
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_NO_FATAL_FAILURE(launch_view(args));
  }
  std::string here() const { return "127.0.0.1:" + std::to_string(port); }
  std::string own_origin() const { return "Origin: http://" + here() + "\r\n"; }

  nlohmann::json state() { return nlohmann::json::parse(ask(port, "GET", "/api/state").body(), nullptr, false); }
  // Lines the tool has taken; a replay's rows played (its run begins again with each loop).
  uint64_t lines_received() {
    const nlohmann::json s = state();
    if (replaying) return s.is_object() && s["replay"].is_object() ? s["replay"]["rows_played"].get<uint64_t>() : 0;
    return s.is_object() && s["run"].is_object() ? s["run"]["lines_received"].get<uint64_t>() : 0;
  }
  // The state is published every half second: a count taken right after it changes is fresh.
  // With it, the lines the firmware has reported sent by then.
  struct counts {
    uint64_t received = 0, sent = 0;
    clock_type::time_point at;
  };
  counts fresh_counts() {
    const uint64_t seen = lines_received();
    const auto deadline = clock_type::now() + std::chrono::seconds(2);
    uint64_t now = seen;
    while (now == seen && clock_type::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = lines_received();
    }
    if (!replaying) return {now, count_of(console(&fw), ", udp, 16 bits\n"), clock_type::now()};
    // A replay's own clock says when each row was due: those played late it counts as lost.
    const nlohmann::json r = state()["replay"];
    const uint64_t played = r["rows_played"], late = r["late_rows"];
    return {played - late, played, clock_type::now()};
  }
  // Over about `over`: the lines per second the tool counted, and their share of those sent.
  struct line_rate_figures {
    double per_s = 0, kept = 0;
  };
  line_rate_figures line_rate(std::chrono::milliseconds over = std::chrono::milliseconds(3000)) {
    const counts before = fresh_counts();
    std::this_thread::sleep_for(over);
    const counts after = fresh_counts();
    const double received = static_cast<double>(after.received - before.received);
    const double sent = static_cast<double>(after.sent - before.sent);
    return {received / std::chrono::duration<double>(after.at - before.at).count(), sent > 0 ? received / sent : 0.0};
  }
  void start_scan() {
    const std::string loop = R"({"loop": true})";
    if (replaying) ASSERT_EQ(ask(port, "POST", "/api/replay", own_origin(), loop).status, 200);
    ASSERT_EQ(ask(port, "POST", "/api/start", own_origin()).status, 200);
    const auto deadline = clock_type::now() + std::chrono::milliseconds(start_timeout_ms);
    while (lines_received() < 300) {
      ASSERT_LT(clock_type::now(), deadline) << file_text(work + "/view.err");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The checks after every attack, with its figures.
  void expect_unharmed(const std::string& name, double peak_mb = 0) {
    int status = 0;
    ASSERT_EQ(waitpid(view, &status, WNOHANG), 0) << name << ": the tool ended\n" << file_text(work + "/view.err");
    const double rss = rss_mb(view);
    const double cpu_before = cpu_seconds(view, true);
    const auto t0 = clock_type::now();
    const line_rate_figures rate = line_rate();
    double serving =
        100.0 * (cpu_seconds(view, true) - cpu_before) / std::chrono::duration<double>(clock_type::now() - t0).count();
    // What an attack left queued (a storm's connections still being closed, on a loaded machine)
    // takes its time; a thread that spins never gets below the bound.
    for (int more = 0; more < 10 && serving >= idle_cpu_percent; ++more)
      serving = cpu_percent(view, true, std::chrono::milliseconds(1000));
    const answer page = ask(port, "GET", "/");
    std::printf("%-42s RSS %6.1f MB (peak %6.1f), serving threads %4.2f%% CPU, page %d, %5.0f lines/s (%3.0f%% of sent)\n",
                name.c_str(), rss, std::max(peak_mb, rss), serving, page.status, rate.per_s, 100 * rate.kept);
    EXPECT_EQ(page.status, 200) << name;
    EXPECT_GT(rate.per_s, 0.0) << name << ": no line arrives";
    if (!figures_hold) return;
    EXPECT_LT(std::max(peak_mb, rss), rss_before + rss_margin_mb) << name;
    EXPECT_LT(serving, idle_cpu_percent) << name;
    EXPECT_GT(rate.kept, rate_kept) << name;
  }

  bool replaying = false;
  double rss_before = 0;
};

// The attacks meet a live view, and in the native build a replaying one.
class ClientViewHostile : public hostile_view, public testing::WithParamInterface<bool> {
 public:
  void SetUp() override {
    replaying = GetParam();
    hostile_view::SetUp();
  }
};
INSTANTIATE_TEST_SUITE_P(Live, ClientViewHostile, testing::Values(false));
#if PROBE_TEST_NATIVE
INSTANTIATE_TEST_SUITE_P(Replaying, ClientViewHostile, testing::Values(true));
#endif
// What only a live view has: a firmware that stops sending.
using ClientViewHostileLive = hostile_view;

// Chunked POST /api/settings whose first chunk carries `after_size` after its size.
std::string chunked_head(uint16_t port, const std::string& host = "") {
  return "POST /api/settings HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
         "\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n";
}

struct hostile_case {
  const char* name;
  // Runs the attack and checks what the tool answered; the peak of its memory meanwhile.
  std::function<double(ClientViewHostile&, pid_t, uint16_t)> attack;
};

TEST_P(ClientViewHostile, PortsHoldAndLinesKeepTheirPace) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(start_scan());
  rss_before = rss_mb(view);
  const line_rate_figures rate_before = line_rate();
  std::printf("%-42s RSS %6.1f MB, %5.0f lines/s (%3.0f%% of sent)\n", "before", rss_before, rate_before.per_s,
              100 * rate_before.kept);
  if (figures_hold) ASSERT_GT(rate_before.kept, rate_kept);

  const hostile_case cases[] = {
      {"trailer field of 65,534 bytes",
       [](ClientViewHostile&, pid_t, uint16_t port) {
         for (const std::string host : {"", "attacker.example"}) {
           peer p = connect_to(port);
           offer(p.fd, chunked_head(port, host) + "2\r\n{}\r\n0\r\nX-Pad: " + std::string(65534, 'a') + "\r\n\r\n");
           const answer a = read_answer(p.fd);
           EXPECT_TRUE(a.status == 400 || a.status == 0) << a.text.substr(0, 200);
         }
         return 0.0;
       }},
      {"chunk extension of up to 512 MiB",
       [](ClientViewHostile&, pid_t view, uint16_t port) {
         size_t taken = 0;
         const double peak = peak_rss_during(view, [&] {
           peer p = connect_to(port);
           offer(p.fd, chunked_head(port) + "1;ext=");
           const std::string block(1 << 20, 'a');
           while (taken < (512u << 20) && offer(p.fd, block)) taken += block.size();
         });
         EXPECT_LT(taken, 64u << 20) << "refused at once, not after it had come";
         return peak;
       }},
      {"header block of 1 MiB",
       [](ClientViewHostile&, pid_t view, uint16_t port) {
         answer a;
         const double peak = peak_rss_during(view, [&] {
           peer p = connect_to(port);
           offer(p.fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Pad: ");
           const std::string block(64 << 10, 'a');
           for (int k = 0; k < 16 && offer(p.fd, block); ++k) {
           }
           a = read_answer(p.fd);
         });
         EXPECT_TRUE(a.status == 431 || a.status == 0) << a.text.substr(0, 200);
         return peak;
       }},
      {"413 and the body trickled on",
       [](ClientViewHostile&, pid_t, uint16_t port) {
         peer p = connect_to(port);
         offer(p.fd, "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nContent-Length: 100000\r\n\r\n" + std::string(70000, ' '));
         const auto t0 = clock_type::now();
         bool open = true;
         while (open && clock_type::now() - t0 < std::chrono::seconds(10)) {
           open = offer(p.fd, " ");
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
         EXPECT_FALSE(open) << "the connection stays open while the client trickles";
         EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(4));
         return 0.0;
       }},
      {"a second Host or Origin",
       [](ClientViewHostile& t, pid_t, uint16_t port) {
         EXPECT_EQ(ask(port, "GET", "/api/state", "Host: attacker.example\r\n").status, 400);
         EXPECT_EQ(ask(port, "POST", "/api/stop", t.own_origin() + "Origin: http://attacker.example\r\n").status, 400);
         return 0.0;
       }},
      {"JSON nested 20,000 deep",
       [](ClientViewHostile& t, pid_t, uint16_t port) {
         const std::string deep = std::string(20000, '[') + std::string(20000, ']');
         for (const std::string target : {"/api/settings", "/api/record"}) {
           const std::string body = target == "/api/settings" ? "{\"lines\":" + deep + "}" : "{\"record\":" + deep + "}";
           const answer a = ask(port, "POST", target, t.own_origin(), body);
           EXPECT_EQ(a.status, 400) << target;
           EXPECT_NE(a.body().find("nests deeper than"), std::string::npos) << target << ": " << a.body();
         }
         return 0.0;
       }},
      {"bytes that are not UTF-8",
       [](ClientViewHostile&, pid_t, uint16_t port) {
         EXPECT_EQ(ask(port, "GET", "/api/snapshot.png?range_db=\xff\xfe").status, 400);
         EXPECT_EQ(ask(port, "GET", "/api/\xff").status, 404);
         EXPECT_EQ(ask(port, "GET", "/\xc3(", "").status, 404);
         EXPECT_EQ(ask(port, "GET", "/", "", "", "\xff\xfe:1").status, 403);
         return 0.0;
       }},
      {"8 pages sending 15 MiB messages",
       [](ClientViewHostile&, pid_t view, uint16_t port) {
         std::atomic<int> refused{0}, closed_too_big{0}, reset{0}, other{0};
         const double peak = peak_rss_during(view, [&] {
           std::vector<std::thread> senders;
           for (int k = 0; k < 8; ++k)
             senders.emplace_back([&refused, &closed_too_big, &reset, &other, port] {
               peer page = open_page(port);
               const size_t length = 15u << 20;
               bool taken = offer(page.fd, ws_frame_head(length));
               const std::string block(1 << 20, 'a');
               for (size_t sent = 0; taken && sent < length; sent += block.size()) taken = offer(page.fd, block);
               if (!taken) ++refused;
               const int answer = page_answer(page.fd);
               // The view closes a socket that still holds the page's bytes: the kernel's reset may
               // overtake the close frame (seen once on a loaded machine), and takes it away unread.
               ++(answer == 1009 ? closed_too_big : answer == -1 ? reset : other);
             });
           for (auto& s : senders) s.join();
         });
         EXPECT_EQ(refused.load(), 8) << "a page's message beyond a few KB ends its WebSocket";
         EXPECT_EQ(other.load(), 0) << "a close with 1009 (message too big) or a reset, never anything else";
         EXPECT_GE(closed_too_big.load(), 1) << "closed with 1009 (message too big): " << reset.load() << " reset";
         return peak;
       }},
      {"snapshot storm (6 at once, 4 s)",
       [](ClientViewHostile& t, pid_t view, uint16_t port) {
         std::atomic<int> pictures{0}, busy{0}, other{0};
         ClientViewHostile::line_rate_figures during;
         const double peak = peak_rss_during(view, [&] {
           std::atomic<bool> stop{false};
           std::vector<std::thread> storm;
           for (int k = 0; k < 6; ++k)
             storm.emplace_back([&] {
               while (!stop.load()) {
                 const answer a = ask(port, "GET", "/api/snapshot.png?height=2000", "", "", "", 60);
                 const std::string body = a.body();
                 if (a.status == 200 && body.size() > 8 && body.substr(1, 3) == "PNG" &&
                     body.find("IEND") == body.size() - 8)
                   ++pictures;
                 else if (a.status == 503)
                   ++busy;
                 else
                   ++other;
               }
             });
           during = t.line_rate(std::chrono::milliseconds(4000));
           stop.store(true);
           for (auto& s : storm) s.join();
           // The last picture asked for is done before the figures are taken.
           const auto deadline = clock_type::now() + std::chrono::seconds(60);
           while (ask(port, "GET", "/api/snapshot.png?height=16").status == 503 && clock_type::now() < deadline)
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
         });
         std::printf("%-42s %d pictures whole, %d refused as busy, %d else; %5.0f lines/s during (%3.0f%% of sent)\n",
                     "", pictures.load(), busy.load(), other.load(), during.per_s, 100 * during.kept);
         EXPECT_GT(pictures.load(), 0);
         EXPECT_EQ(other.load(), 0) << "every answer is a whole picture or a 503";
         if (figures_hold) EXPECT_GT(during.kept, rate_kept) << "pictures are made off the receiving path";
         EXPECT_EQ(ask(port, "GET", "/api/snapshot.png?height=8192").status, 400) << "bounded in size";
         EXPECT_EQ(ask(port, "GET", "/api/snapshot.png", "Origin: http://attacker.example\r\n").status, 403);
         EXPECT_EQ(ask(port, "GET", "/api/snapshot.png", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n").status,
                   403)
             << "another site's <img>";
         return peak;
       }},
      {"5,000 connect/reset cycles on OpenIGTLink",
       [](ClientViewHostile& t, pid_t, uint16_t) {
         const size_t before = t.state().dump().size();
         int cycles = 0;
         const auto t0 = clock_type::now();
         while (cycles < 5000 && clock_type::now() - t0 < std::chrono::seconds(30)) {
           peer p = connect_to(igtl_port);
           const linger hard{1, 0};
           setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
           if (p.fd >= 0) ++cycles;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         const nlohmann::json s = t.state();
         const size_t after = s.dump().size();
         std::printf("%-42s %d cycles, %d viewers counted; state %zu B before, %zu B after\n", "", cycles,
                     s["igtl"]["clients_total"].get<int>(), before, after);
         EXPECT_GE(cycles, 1000) << "the storm was not a storm";
         EXPECT_LT(after, before + 8000) << "viewers that left are summed up, not kept";
         EXPECT_LE(s["igtl"]["clients"].size(), 16u);
         EXPECT_EQ(s["igtl"]["clients_connected"], 0);
         EXPECT_GE(s["igtl"]["clients_earlier"]["count"].get<int>(), cycles / 2) << s["igtl"].dump();
         return 0.0;
       }},
      {"descriptor squeeze: 600 slow connections",
       [](ClientViewHostile& t, pid_t view, uint16_t port) {
         // The tool keeps 40 descriptors beyond those it holds: fewer than either server would hold.
         size_t open = 0;
         for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(view) + "/fd")) {
           (void)entry;
           ++open;
         }
         rlimit usual{};
         EXPECT_EQ(prlimit(view, RLIMIT_NOFILE, nullptr, &usual), 0);
         const rlimit tight{open + 40, usual.rlim_max};
         EXPECT_EQ(prlimit(view, RLIMIT_NOFILE, &tight, nullptr), 0);
         std::vector<peer> slow;
         for (int k = 0; k < 600; ++k) {
           peer p = connect_to(k % 6 == 0 ? igtl_port : port);
           if (p.fd >= 0 && offer(p.fd, "GET / HTTP/1.1\r\nHo")) slow.push_back(std::move(p));
         }
         // Past the time the last of them took to be accepted and given way.
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         const double cpu = cpu_percent(view, true, std::chrono::milliseconds(2000));
         const auto t0 = clock_type::now();
         const answer page = ask(port, "GET", "/");
         const double took = std::chrono::duration<double>(clock_type::now() - t0).count();
         const ClientViewHostile::line_rate_figures rate = t.line_rate();
         std::printf("%-42s %zu held; serving threads %.1f%% CPU; a new page request: %d in %.2f s; %.0f lines/s (%3.0f%% of sent)\n",
                     "", slow.size(), cpu, page.status, took, rate.per_s, 100 * rate.kept);
         EXPECT_EQ(page.status, 200) << "the page answers at the descriptor limit";
         // The slow connections count as viewers, so the sweeps are made into pictures for them (a
         // tenth of a core); an accept loop that spun would take a whole core.
         if (figures_hold) {
           EXPECT_LT(cpu, 50.0) << "no accept loop spins";
           EXPECT_GT(rate.kept, rate_kept);
         }
         slow.clear();
         EXPECT_EQ(prlimit(view, RLIMIT_NOFILE, &usual, nullptr), 0);
         return 0.0;
       }},
  };
  for (const hostile_case& c : cases) {
    const double peak = c.attack(*this, view, port);
    ASSERT_NO_FATAL_FAILURE(expect_unharmed(c.name, peak));
  }
  const std::string err = file_text(work + "/view.err");
  const size_t said = count_of(err, "Too many open files");
  EXPECT_TRUE(said >= 1 && said <= 2) << "said once per server that met the limit\n" << err;

  // Stopped, the tool idles.
  ASSERT_EQ(ask(port, "POST", "/api/stop", own_origin()).status, 200);
  const auto deadline = clock_type::now() + std::chrono::milliseconds(reply_timeout_ms);
  while (state()["scan"] != (replaying ? "paused" : "idle") && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double idle = cpu_percent(view, false, std::chrono::milliseconds(2000));
  for (int more = 0; more < 10 && idle >= idle_cpu_percent; ++more)
    idle = cpu_percent(view, false, std::chrono::milliseconds(1000));
  std::printf("%-42s %.2f%% CPU, RSS %.1f MB\n", "the whole tool, scan stopped", idle, rss_mb(view));
  if (figures_hold) EXPECT_LT(idle, idle_cpu_percent);
  kill(view, SIGINT);
  EXPECT_EQ(wait_client(view, client_timeout_ms), 0) << file_text(work + "/view.err");
  view = -1;
  if (!replaying) EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// What the tool answered a peer: an HTTP status, or a WebSocket's close code (0: still open).
struct cap_answer {
  int code = 0;
  std::string text;
};

struct cap_case {
  const char* name;
  size_t figure;    // the tool's own constant
  size_t promised;  // what docs/client.md promises
  std::function<cap_answer(uint16_t port, size_t n)> ask;  // a peer that asks for n of it
  int taken;          // the answer at the figure: to what the request asks
  const char* taken_says;
  int refused;        // the answer one past it
  const char* refused_says;
  // What a replaying view answers at the figure: a setting is refused, it cannot change the recording's.
  int replay_taken = 0;
  const char* replay_taken_says = "";
};

cap_answer http_answer(int fd) {
  const answer a = read_answer(fd);
  return {a.status, a.body()};
}

// A request whose last header field, with the blank line after it, is `bytes` long. The parser
// takes the request line and the fields before it at its first read and holds it to the cap from
// there, so the header as a whole may pass 8 KiB by what came before (at most one read).
cap_answer header_of(uint16_t port, size_t bytes) {
  const std::string first = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n";
  const std::string field = "X-Pad: ";
  peer p = connect_to(port);
  offer(p.fd, first + field + std::string(bytes - field.size() - 4, 'a') + "\r\n\r\n");
  return http_answer(p.fd);
}

// A body of `bytes` that names no setting: read whole, it is refused for that.
cap_answer body_of(uint16_t port, size_t bytes) {
  const std::string named = R"({"nothing": 1})";
  const answer a = ask(port, "POST", "/api/settings", "", named + std::string(bytes - named.size(), ' '));
  return {a.status, a.body()};
}

// A chunked body whose first chunk's size line, with its extension and line end, is `bytes` long.
cap_answer chunk_line_of(uint16_t port, size_t bytes) {
  const std::string named = R"({"nothing": 1})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx;x=", named.size());
  peer p = connect_to(port);
  offer(p.fd, "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size +
                  std::string(bytes - std::strlen(size) - 2, 'a') + "\r\n" + named + "\r\n0\r\n\r\n");
  return http_answer(p.fd);
}

// A page's text message of `bytes`, then a ping.
cap_answer page_message_of(uint16_t port, size_t bytes) {
  peer page = open_page(port);
  if (page.fd < 0) return {-1, "no WebSocket"};
  offer(page.fd, ws_frame(0x1, std::string(bytes, 'a')));
  return {page_answer(page.fd), ""};
}

// A JSON body `depth` objects and arrays deep, the body itself counted.
cap_answer json_depth_of(uint16_t port, size_t depth) {
  const answer a = ask(port, "POST", "/api/settings", "",
                       "{\"lines\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}");
  return {a.status, a.body()};
}

// Every buffer a peer fills has its cap: at the figure a request is taken (answered for what it
// asks), one byte or level past it refused with the answer promised, read back. The figures are
// the tool's constants, held to what docs/client.md promises.
TEST_P(ClientViewHostile, EveryCapTakesItsFigureAndRefusesJustPastIt) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(start_scan());
  const char* const read_only = "a replay shows the recording's settings";
  const cap_case cases[] = {
      {"request header", max_request_header, 8 * 1024, header_of, 200, "", 431, "header may hold at most 8 KiB", 200, ""},
      {"request body", max_request_body, 64 * 1024, body_of, 400, "no setting is named", 413,
       "body may hold at most 64 KiB", 409, read_only},
      {"chunk size line", max_request_buffer, 16 * 1024, chunk_line_of, 400, "no setting is named", 400,
       "size line or the trailer may hold at most 16 KiB", 409, read_only},
      {"page's WebSocket message", max_page_message, 4 * 1024, page_message_of, 0, "", 1009, "", 0, ""},
      {"JSON depth", static_cast<size_t>(max_json_depth), 16, json_depth_of, 400, "lines wants a whole number", 400,
       "nests deeper than 16 levels", 409, read_only},
  };
  for (const cap_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.figure, c.promised) << "docs/client.md promises " << c.promised;
    const cap_answer at = c.ask(port, c.figure);
    const cap_answer past = c.ask(port, c.figure + 1);
    std::printf("%-26s %6zu: %4d %.100s\n%-26s %6zu: %4d %.100s\n", c.name, c.figure, at.code, at.text.c_str(), "",
                c.figure + 1, past.code, past.text.c_str());
    EXPECT_EQ(at.code, replaying ? c.replay_taken : c.taken) << "at the figure: " << at.text;
    EXPECT_NE(at.text.find(replaying ? c.replay_taken_says : c.taken_says), std::string::npos) << "at the figure: " << at.text;
    EXPECT_EQ(past.code, c.refused) << "past the figure: " << past.text;
    EXPECT_NE(past.text.find(c.refused_says), std::string::npos) << "past the figure: " << past.text;
  }
  // A snapshot one row taller than the largest the pixel bound allows of the sector scanned (a
  // picture that large is not cheap to make, so the largest is not asked for).
  EXPECT_EQ(max_snapshot_pixels, 16ll << 20) << "docs/client.md promises 16 megapixels";
  probe_settings run = probe_settings_defaults();
  run.data[tcp_udp] = 0;
  run.data[emulator] = 1;
  const sector_geometry sector = sector_of(run_info_of(run));
  int height = 16;
  while (static_cast<long long>(snapshot_width(sector, height)) * height <= max_snapshot_pixels) ++height;
  const answer a = ask(port, "GET", "/api/snapshot.png?height=" + std::to_string(height));
  std::printf("%-26s %6d rows: %4d %s\n", "snapshot", height, a.status, a.body().c_str());
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body().find("a snapshot holds at most 16777216 pixels"), std::string::npos) << a.body();
  EXPECT_EQ(ask(port, "GET", "/").status, 200) << "the page is served after every refusal";
  EXPECT_GT(lines_received(), 0u);
}

// Lines that stop coming while the firmware still scans (it drops a receiving computer that took
// nothing for 10 s) are told in the state; when they come back, so is that.
TEST_F(ClientViewHostileLive, LinesThatStopAreToldInTheState) {
  ASSERT_NO_FATAL_FAILURE(launch("", {"--first-line-timeout", "2"}));
  ASSERT_NO_FATAL_FAILURE(start_scan());
  ASSERT_EQ(kill(fw.pid, SIGSTOP), 0);
  const auto deadline = clock_type::now() + std::chrono::seconds(10);
  nlohmann::json s = state();
  while (s["message"].get<std::string>().find("dropped the line streams") == std::string::npos &&
         clock_type::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s = state();
  }
  kill(fw.pid, SIGCONT);
  EXPECT_NE(s["message"].get<std::string>().find("no line frame for 2 s while the scan runs"), std::string::npos)
      << s["message"];
  EXPECT_EQ(s["scan"], "scanning");
  const uint64_t before = lines_received();
  while (lines_received() < before + 100 && clock_type::now() < deadline + std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(state()["message"], "") << "the lines came back";
}

// A recording on a disk that fills: the state says so at once, the recording stops, and what it
// holds is whole (lines.npy cut to its last row, its header telling how many; meta.json written).
// A replaying view's Record writes its cut there.
TEST_P(ClientViewHostile, RecordingOnAFullDiskStopsAndSaysSo) {
  const std::string disk = work + "/small-disk";
  fs::create_directories(disk);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "a small disk needs a mount namespace of its own (root): " << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(launch(disk));
  ASSERT_NO_FATAL_FAILURE(start_scan());
  const answer started = ask(port, "POST", "/api/record", own_origin(), R"({"record": true})");
  ASSERT_EQ(started.status, 200) << started.body();
  const auto deadline = clock_type::now() + std::chrono::milliseconds(reply_timeout_ms);
  nlohmann::json s = state();
  while (s["recording"]["active"] == true && clock_type::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = state();
  }
  ASSERT_EQ(s["recording"]["active"], false) << s["recording"].dump(2);
  const nlohmann::json last = s["recording"]["last"];
  EXPECT_EQ(last["stopped_by"], "write failed");
  EXPECT_NE(last["error"].get<std::string>().find("No space left on device"), std::string::npos) << last.dump();
  EXPECT_NE(s["message"].get<std::string>().find("No space left on device"), std::string::npos) << s["message"];
  EXPECT_EQ(s["scanning"], true) << "the scan (or the replay) goes on";

  const std::string dir = last["dir"];
  npy_file npy;
  ASSERT_TRUE(read_npy(dir + "/lines.npy", &npy));
  EXPECT_GT(npy.rows, 0u);
  EXPECT_EQ(npy.data.size(), npy.rows * npy.columns * 2) << "whole rows only";
  const nlohmann::json meta = read_meta(dir);
  EXPECT_EQ(meta["stopped_by"], "write failed");
  EXPECT_EQ(meta["lines_received"], npy.rows);
  umount2(disk.c_str(), MNT_DETACH);
}

}  // namespace
