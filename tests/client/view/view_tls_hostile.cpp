// The view's HTTPS port under hostile TLS peers, while a scan runs (emulated 16-bit lines over
// UDP): handshakes that stall after a few bytes, garbage after a TLS record's first byte, and
// many half-open handshakes (a real ClientHello, then nothing), each bounded in count and time.
// During and after each the port serves a real TLS client; after each the tool's memory is within
// a bound, its serving threads idle, the lines still arrive, and the stalled connections are
// closed by the view within its handshake timeout. Figures go to the test's output.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "client_support.h"
#include "process_harness.h"
#include "tool_process_test.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The view closes a connection whose handshake has not ended after 5 s.
constexpr int handshake_timeout_s = 5;
constexpr double rss_margin_mb = 48;
constexpr double idle_cpu_percent = 1.0;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool figures_hold = false;  // shadow memory and slowed code: the figures are printed only
#else
constexpr bool figures_hold = true;
#endif

struct socket_fd {
  int fd = -1;
  explicit socket_fd(int f = -1) : fd(f) {}
  socket_fd(socket_fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  socket_fd& operator=(socket_fd&&) = delete;
  ~socket_fd() {
    if (fd >= 0) close(fd);
  }
};

// A connection to the view from 127.0.0.`from` (each its own address to the view's caps).
socket_fd tcp_to(uint16_t port, int from = 1) {
  socket_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(from));
  bind(s.fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval bound{5, 0};
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return socket_fd();
  return s;
}

void send_bytes(int fd, const std::string& bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Whether the view has closed the connection (end of stream or reset) within `ms`, whatever it
// sent before (a TLS alert, its half of a handshake).
bool closed_within(int fd, int ms) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
  char scratch[4096];
  while (clock_type::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

// A real TLS client's request: its status and body, status 0 when the handshake or the answer
// failed.
struct tls_answer {
  int status = 0;
  std::string body;
};
tls_answer tls_request(uint16_t port, const std::string& method, const std::string& target) {
  socket_fd s = tcp_to(port);
  if (s.fd < 0) return {};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  SSL_set_fd(ssl.get(), s.fd);
  if (SSL_connect(ssl.get()) != 1) {
    ERR_clear_error();
    return {};
  }
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  std::string text;
  char chunk[16384];
  for (int n; (n = SSL_read(ssl.get(), chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  ERR_clear_error();
  tls_answer a;
  if (text.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(text.c_str() + 9);
  const size_t end = text.find("\r\n\r\n");
  if (end != std::string::npos) a.body = text.substr(end + 4);
  return a;
}

// The first flight of a TLS client: a ClientHello as OpenSSL sends it.
std::string client_hello() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // the SSL owns both
  SSL_set_connect_state(ssl.get());
  SSL_do_handshake(ssl.get());
  ERR_clear_error();
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<size_t>(n));
}

// CPU seconds of the view's web server thread (named probe_web).
double web_thread_cpu(pid_t pid) {
  return threads_cpu_seconds(pid, [](pid_t, const std::string& name) { return name.rfind("probe_web", 0) == 0; });
}

class ViewTlsHostile : public tool_process_test {
 protected:
  ViewTlsHostile() : tool_process_test("tls-hostile") {}
  void SetUp() override {
    tool_process_test::SetUp();
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "
                             "/CN=probe -addext subjectAltName=IP:127.0.0.1 -keyout " + work + "/key.pem -out " +
                             work + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    chmod((work + "/key.pem").c_str(), 0600);
    ASSERT_NO_FATAL_FAILURE(start_firmware_here(image_file::tests));
    // Loopback with the user's certificate: HTTPS without a token, the same sessions as off it.
    ASSERT_NO_FATAL_FAILURE(launch_view({"--defaults", "--emulated", "--udp", "--record-dir", work, "--tls-cert",
                                         work + "/cert.pem", "--tls-key", work + "/key.pem"},
                                        "https://127.0.0.1:"));
    ASSERT_EQ(tls_request(port, "POST", "/api/start").status, 200);
    const auto scanning = clock_type::now() + std::chrono::milliseconds(start_timeout_ms);
    while (lines() < 300) {
      ASSERT_LT(clock_type::now(), scanning) << view_err();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    rss_before = rss_mb(view);
  }
  uint64_t lines() {
    const nlohmann::json s = nlohmann::json::parse(tls_request(port, "GET", "/api/state").body, nullptr, false);
    return s.is_object() && s["run"].is_object() ? s["run"]["lines_received"].get<uint64_t>() : 0;
  }
  // After an attack: alive, the page served over TLS, lines arriving, memory and CPU in bounds.
  void expect_unharmed(const std::string& name) {
    int status = 0;
    ASSERT_EQ(waitpid(view, &status, WNOHANG), 0) << name << ": the tool ended\n" << file_text(work + "/view.err");
    const uint64_t before = lines();
    const double cpu = web_thread_cpu(view);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double serving = 100.0 * (web_thread_cpu(view) - cpu) / 2.0;
    const uint64_t after = lines();
    const tls_answer page = tls_request(port, "GET", "/");
    const double rss = rss_mb(view);
    std::printf("%-40s RSS %6.1f MB (before %6.1f), web thread %4.2f%% CPU, page %d, %4.0f lines/s\n", name.c_str(), rss,
                rss_before, serving, page.status, (after - before) / 2.0);
    EXPECT_EQ(page.status, 200) << name;
    EXPECT_GT(after, before) << name << ": no line arrives";
    if (!figures_hold) return;
    EXPECT_LT(rss, rss_before + rss_margin_mb) << name;
    EXPECT_LT(serving, idle_cpu_percent) << name;
  }

  double rss_before = 0;
};

// All at once, each kind from an address of its own; the last beyond what one address may hold
// (the oldest give way) and with the others beyond what the view holds in all.
TEST_F(ViewTlsHostile, StalledGarbledAndHalfOpenHandshakesEndAndThePortServesOn) {
  const std::string hello = client_hello();
  ASSERT_GT(hello.size(), 100u);
  ASSERT_EQ(hello[0], '\x16');
  std::string garbage(64 * 1024, '\0');
  for (size_t k = 0; k < garbage.size(); ++k) garbage[k] = static_cast<char>((k * 2654435761u) >> 13);
  struct attack {
    const char* name;
    int connections;
    std::string bytes;     // what each sends, then nothing
    int closed_within_ms;  // the view closes each by then
  };
  const int stalled_ms = (handshake_timeout_s + 3) * 1000;
  const attack attacks[] = {
      {"garbage instead of a ClientHello", 60, "\x16\x03\x01\x40\x00" + garbage, 3000},
      {"stalled after a record's first bytes", 60, std::string("\x16\x03\x01", 3), stalled_ms},
      {"a ClientHello, then nothing", 60, hello, stalled_ms},
      {"300 half-open handshakes from one address", 300, hello, stalled_ms},
  };
  std::vector<std::vector<socket_fd>> held(std::size(attacks));
  for (size_t a = 0; a < std::size(attacks); ++a) {
    for (int k = 0; k < attacks[a].connections; ++k) {
      socket_fd s = tcp_to(port, static_cast<int>(a) + 2);
      ASSERT_GE(s.fd, 0) << attacks[a].name << ": connection " << k;
      send_bytes(s.fd, attacks[a].bytes);
      held[a].push_back(std::move(s));
    }
  }
  const auto begun = clock_type::now();
  // While they are held, a real client is served.
  const tls_answer during = tls_request(port, "GET", "/api/state");
  EXPECT_EQ(during.status, 200) << "a real client while the attacks hold their connections";
  for (size_t a = 0; a < std::size(attacks); ++a) {
    int open = 0;
    for (const socket_fd& s : held[a]) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - begun).count();
      if (!closed_within(s.fd, std::max(1, attacks[a].closed_within_ms - static_cast<int>(spent)))) ++open;
    }
    EXPECT_EQ(open, 0) << attacks[a].name << ": connections the view still held after " << attacks[a].closed_within_ms
                       << " ms";
  }
  held.clear();
  expect_unharmed("stalled, garbled and half-open handshakes");
}

}  // namespace
