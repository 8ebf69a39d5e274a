// The live view on the network, as the board serves it: the real firmware, the real tool
// listening on every address, and a second computer (a network namespace of its own over a veth
// pair) that opens the page as a phone would. Without the token every route and the WebSocket
// answer 401 and nothing else, and nothing reaches the firmware; with it (from the address the
// tool printed, then from its cookie) the page works; a foreign Host is refused; loopback needs
// no token; the token file is the user's alone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "client_paths.h"
#include "client_support.h"
#include "far_computer.h"
#include "probe_paths.h"
#include "process_harness.h"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct reply {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// A TCP connection to `address`:`port`, from the far computer when `far` is given.
tcp::socket connect_to(net::io_context& ioc, far_computer* far, const std::string& address, uint16_t port) {
  tcp::socket socket(ioc);
  if (far != nullptr) socket.assign(tcp::v4(), far_socket(far, SOCK_STREAM));
  socket.connect(tcp::endpoint(net::ip::make_address(address), port));
  return socket;
}

reply request(far_computer* far, const std::string& address, uint16_t port, http::verb method, const std::string& target,
              const std::map<std::string, std::string>& headers = {}, const std::string& body = "") {
  net::io_context ioc;
  beast::tcp_stream stream(connect_to(ioc, far, address, port));
  stream.expires_after(std::chrono::seconds(30));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, address + ":" + std::to_string(port));
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  reply r{res.result_int(), res.body(), {}};
  for (const auto& field : res) r.headers[std::string(field.name_string())] = std::string(field.value());
  return r;
}

// The WebSocket's first message (the state), or why there was none.
std::string websocket_first(far_computer* far, const std::string& address, uint16_t port,
                            const std::map<std::string, std::string>& headers) {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(connect_to(ioc, far, address, port));
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  beast::error_code ec;
  ws.handshake(address + ":" + std::to_string(port), "/ws", ec);
  if (ec) return "no WebSocket: " + ec.message();
  beast::flat_buffer buffer;
  ws.read(buffer, ec);
  return ec ? "no message: " + ec.message() : beast::buffers_to_string(buffer.data());
}

// The headers of a WebSocket's opening request, as a browser sends them.
std::map<std::string, std::string> upgrade(const std::string& origin) {
  return {{"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"Origin", origin}};
}

class ViewAccessProcess : public testing::Test {
 protected:
  void SetUp() override {
    work = fresh_directory("view-access");
    ASSERT_FALSE(work.empty());
    const std::string why = make_far_computer(&far);
    if (!why.empty()) GTEST_SKIP() << "no second computer: " << why;
  }
  void TearDown() override {
    if (view > 0) {
      kill(view, SIGKILL);
      wait_client(view, client_timeout_ms);
    }
    stop_firmware(&fw);
    if (!HasFailure()) fs::remove_all(work);
  }
  // The firmware, then the tool on every address, on a port the system picks; its "open" lines.
  void launch(const std::vector<std::string>& options = {}) {
    ASSERT_TRUE(start_firmware(&fw, work)) << console(&fw);
    std::vector<std::string> args = {"view", "--listen", "0.0.0.0:0", "--record-dir", work, "--token-file", token_file};
    args.insert(args.end(), options.begin(), options.end());
    view = spawn_client(args, work, "view");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(start_timeout_ms);
    const std::regex page("open http://" + std::regex_replace(far.near_address, std::regex("\\."), "\\.") +
                          ":([0-9]+)/\\?token=([0-9a-f]+)\n");
    std::smatch found;
    for (;;) {
      err = file_text(work + "/view.err");
      if (std::regex_search(err, found, page) && err.find("connected to 127.0.0.1:7538") != std::string::npos) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << err;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port = static_cast<uint16_t>(std::stoi(found[1]));
    token = found[2];
  }
  reply from_far(http::verb method, const std::string& target, const std::map<std::string, std::string>& headers = {},
                 const std::string& body = "") {
    return request(&far, far.near_address, port, method, target, headers, body);
  }
  std::string cookie() const { return "probe_view_" + std::to_string(port) + "=" + token; }

  far_computer far;
  firmware_process fw;
  std::string work;
  std::string token_file = "";
  pid_t view = -1;
  uint16_t port = 0;
  std::string token, err;
};

TEST_F(ViewAccessProcess, WithoutTheTokenNothingAnswersAndNothingReachesTheFirmware) {
  token_file = work + "/state/view-token";
  launch();
  // The file the token came from is the user's alone, and holds what the tool printed.
  struct stat st {};
  ASSERT_EQ(stat(token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file_text(token_file), token + "\n");
  EXPECT_NE(err.find("on any address but loopback the page asks for the token kept in " + token_file),
            std::string::npos) << err;
  EXPECT_NE(err.find("open http://127.0.0.1:" + std::to_string(port) + "/ (on this computer, no token)"),
            std::string::npos) << err;

  const std::string origin = "http://" + far.near_address + ":" + std::to_string(port);
  struct route {
    http::verb method;
    const char* target;
    const char* body;
  };
  const route routes[] = {
      {http::verb::get, "/", ""},
      {http::verb::get, "/index.html", ""},
      {http::verb::get, "/view.js", ""},
      {http::verb::get, "/no-such-file", ""},
      {http::verb::get, "/api/state", ""},
      {http::verb::get, "/api/snapshot.png", ""},
      {http::verb::post, "/api/settings", R"({"lines": 20})"},
      {http::verb::post, "/api/start", ""},
      {http::verb::post, "/api/stop", ""},
      {http::verb::post, "/api/record", R"({"record": true})"},
      {http::verb::post, "/?token=not-the-token", ""},
  };
  const std::string wrong = std::string(token.size(), token[0] == 'a' ? 'b' : 'a');
  const std::vector<std::map<std::string, std::string>> without = {
      {},
      {{"Cookie", "probe_view_" + std::to_string(port) + "=" + wrong}},
      {{"Cookie", "probe_view_" + std::to_string(port + 1) + "=" + token}},
      {{"Authorization", "Bearer " + wrong}},
  };
  for (const route& r : routes) {
    for (const auto& headers : without) {
      auto with_origin = headers;
      with_origin["Origin"] = origin;
      const reply got = from_far(r.method, r.target, with_origin, r.body);
      const std::string name = std::string(r.target) + (headers.empty() ? "" : " with " + headers.begin()->second);
      EXPECT_EQ(got.status, 401u) << name << ": " << got.body;
      EXPECT_EQ(got.headers.count("Set-Cookie"), 0u) << name;
      EXPECT_EQ(got.body.find("\"connected\""), std::string::npos) << name << ": no state in " << got.body;
      EXPECT_EQ(got.body.find("<html"), std::string::npos) << name << ": no page";
    }
  }
  for (const auto& headers : without) {
    auto opening = upgrade(origin);
    opening.insert(headers.begin(), headers.end());
    const reply got = from_far(http::verb::get, "/ws", opening);
    EXPECT_EQ(got.status, 401u) << "the WebSocket" << (headers.empty() ? "" : " with " + headers.begin()->second) << ": "
                                << got.body;
  }

  EXPECT_EQ(count_of(console(&fw), "RedPitaya settings:"), 1u) << "only the start-up report: no frame came";
  const reply here = request(nullptr, "127.0.0.1", port, http::verb::get, "/api/state");
  ASSERT_EQ(here.status, 200u) << "loopback needs no token: " << here.body;
  const auto state = nlohmann::json::parse(here.body);
  EXPECT_EQ(state["scan"], "idle");
  EXPECT_EQ(state["settings"]["lines"], 64);
  EXPECT_TRUE(state["frames"].empty()) << state["frames"].dump();
}

TEST_F(ViewAccessProcess, TheTokenOpensThePageItsCookieKeepsItOpenAndAForeignHostIsRefused) {
  token_file = work + "/view-token";
  launch({"--allow-host", "scanner.example.org"});
  const std::string origin = "http://" + far.near_address + ":" + std::to_string(port);

  // The address printed: the page, and the cookie that keeps the token for this host and port.
  reply page = from_far(http::verb::get, "/?token=" + token);
  ASSERT_EQ(page.status, 200u) << page.body;
  EXPECT_NE(page.body.find("<canvas"), std::string::npos);
  EXPECT_EQ(page.headers.at("Set-Cookie"), cookie() + "; Path=/; HttpOnly; SameSite=Strict");

  const reply script = from_far(http::verb::get, "/view.js", {{"Cookie", cookie()}});
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.headers.count("Set-Cookie"), 0u) << "set once, when the token came in the address";
  const reply state = from_far(http::verb::get, "/api/state", {{"Cookie", "other=1; " + cookie()}});
  ASSERT_EQ(state.status, 200u) << state.body;
  EXPECT_TRUE(nlohmann::json::parse(state.body)["connected"].get<bool>());
  const std::string first = websocket_first(&far, far.near_address, port, {{"Origin", origin}, {"Cookie", cookie()}});
  EXPECT_NE(first.find("\"connected\":true"), std::string::npos) << "the WebSocket's first message is the state: " << first;

  // A setting from the page reaches the firmware; a script may bring the token as a Bearer header.
  const reply set = from_far(http::verb::post, "/api/settings", {{"Cookie", cookie()}, {"Origin", origin}}, R"({"lines": 20})");
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_NE(wait_console(&fw, "Number of line per image: 20"), std::string::npos);
  const reply bearer = from_far(http::verb::get, "/api/state", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(bearer.status, 200u) << bearer.body;

  // Names: this computer's, NAME.local and the allowed one; no other, with the token or not.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  const std::string at_port = ":" + std::to_string(port);
  struct row {
    std::string host;
    unsigned status;
  };
  const row hosts[] = {
      {far.near_address + at_port, 200},          {std::string(name) + at_port, 200},
      {std::string(name) + ".local" + at_port, 200}, {"scanner.example.org" + at_port, 200},
      {"evil.example" + at_port, 403},            {far.near_address + ":1", 403},
      {"10.75.39.77" + at_port, 403},             {"", 403},
  };
  for (const row& h : hosts) {
    const reply got = from_far(http::verb::get, "/api/state", {{"Host", h.host}, {"Cookie", cookie()}});
    EXPECT_EQ(got.status, h.status) << "Host " << h.host << ": " << got.body;
    if (h.status != 200) {
      EXPECT_EQ(got.body.find("\"connected\""), std::string::npos) << h.host;
    }
  }

  // The next start keeps the token.
  kill(view, SIGINT);
  EXPECT_EQ(wait_client(view, client_timeout_ms), 0) << file_text(work + "/view.err");
  view = -1;
  const std::string before = token;
  stop_firmware(&fw);
  launch();
  EXPECT_EQ(token, before);
}

// The same in a real browser (tests/browser/token_test.mjs): the printed address opens the page
// and its WebSocket, the cookie keeps it open, a browser without the token gets 401.
TEST_F(ViewAccessProcess, ABrowserOpensThePrintedAddressAndKeepsTheTokenInItsCookie) {
  if (const std::string why = node_missing(); !why.empty()) SKIP_WITHOUT_TOOL(why);
  token_file = work + "/view-token";
  launch();
  const std::string url = "http://" + far.near_address + ":" + std::to_string(port) + "/?token=" + token;
  const std::string log = work + "/token-test.log";
  const std::string command = "node " + std::string(probe_source_dir) + "/tests/browser/token_test.mjs --modules " +
                              probe_node_modules + " --url " + url + " >" + log + " 2>&1";
  const int status = std::system(command.c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  const std::string output = file_text(log);
  if (code == 77) SKIP_WITHOUT_TOOL(output);
  EXPECT_EQ(code, 0) << output;
}

}  // namespace
