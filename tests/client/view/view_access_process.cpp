// The live view on the network, as the board serves it: the real firmware, the real tool
// listening on every address, and a second computer (a network namespace of its own over a veth
// pair) that opens the page as a phone would. Everything off loopback is HTTPS with the view's
// own certificate (checked against the file it keeps, for the address the phone uses); plain HTTP
// on that port hears the https address and nothing else; SSLv3, TLS 1.0 and 1.1 are refused. The
// page's own files need no token; every API route and the WebSocket without it answer 401 and
// nothing reaches the firmware; with it (a Bearer header, the WebSocket's subprotocol) the page
// works; no cookie is ever set; a foreign Host is refused; loopback needs no token. A capture on
// the second computer holds no token, setting or patient field in the clear. The files the view
// opens by a user's path are refused at once when they are a FIFO or others may read a key.
// OpenIGTLink takes only the viewers on its allow list.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "client_paths.h"
#include "client_support.h"
#include "far_computer.h"
#include "igtl_viewer.h"
#include "probe_paths.h"
#include "process_harness.h"
#include "replay_fixtures.h"
#include "tool_process_test.h"
#include "special_files.h"
#include "view/web_tls.h"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using tls_stream = beast::ssl_stream<beast::tcp_stream>;

struct reply {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// How the test reaches the view: from the far computer when `far` is given, over TLS when `tls`
// (a client context that trusts the view's certificate) is.
struct peer {
  far_computer* far = nullptr;
  ssl::context* tls = nullptr;
};

// A TCP connection to `address`:`port`, from the far computer when `far` is given.
tcp::socket connect_to(net::io_context& ioc, far_computer* far, const std::string& address, uint16_t port) {
  tcp::socket socket(ioc);
  if (far != nullptr) socket.assign(tcp::v4(), far_socket(far, SOCK_STREAM));
  socket.connect(tcp::endpoint(net::ip::make_address(address), port));
  return socket;
}

// The TLS stream over `socket`, its handshake done and the certificate checked for `address`.
std::unique_ptr<tls_stream> tls_over(tcp::socket socket, ssl::context& tls, const std::string& address) {
  auto stream = std::make_unique<tls_stream>(beast::tcp_stream(std::move(socket)), tls);
  beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
  stream->set_verify_mode(ssl::verify_peer);
  stream->set_verify_callback(ssl::host_name_verification(address));
  stream->handshake(ssl::stream_base::client);
  return stream;
}

template <class Stream>
reply exchange(Stream& stream, http::request<http::string_body>& req) {
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  reply r{res.result_int(), res.body(), {}};
  for (const auto& field : res) r.headers[std::string(field.name_string())] = std::string(field.value());
  return r;
}

reply request(const peer& p, const std::string& address, uint16_t port, http::verb method, const std::string& target,
              const std::map<std::string, std::string>& headers = {}, const std::string& body = "") {
  net::io_context ioc;
  tcp::socket socket = connect_to(ioc, p.far, address, port);
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, address + ":" + std::to_string(port));
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  req.prepare_payload();
  if (p.tls != nullptr) {
    const auto stream = tls_over(std::move(socket), *p.tls, address);
    return exchange(*stream, req);
  }
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(std::chrono::seconds(30));
  return exchange(stream, req);
}

// The WebSocket's first message (the state), or why there was none; `protocol` the subprotocol
// the view chose.
std::string websocket_first(const peer& p, const std::string& address, uint16_t port,
                            const std::map<std::string, std::string>& headers, std::string* protocol = nullptr) {
  net::io_context ioc;
  websocket::stream<tls_stream> ws(std::move(*tls_over(connect_to(ioc, p.far, address, port), *p.tls, address)));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  beast::error_code ec;
  websocket::response_type res;
  ws.handshake(res, address + ":" + std::to_string(port), "/ws", ec);
  if (protocol != nullptr) *protocol = std::string(res[http::field::sec_websocket_protocol]);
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

// The certificate part of the view's own PEM file.
std::string certificate_in(const std::string& pem) { return pem.substr(0, pem.find("-----BEGIN PRIVATE KEY")); }

class ViewAccessProcess : public tool_process_test {
 protected:
  ViewAccessProcess() : tool_process_test("view-access") {}
  void SetUp() override {
    tool_process_test::SetUp();
    token_file = work + "/state/view-token";
    const std::string why = make_far_computer(&far);
    if (!why.empty()) GTEST_SKIP() << "no second computer: " << why;
  }
  // For a view started again with other options.
  void end_view() {
    if (view > 0) {
      kill(view, SIGKILL);
      wait_client(view, client_timeout_ms);
    }
    view = -1;
  }
  // The firmware, then the tool on every address, on a port the system picks; its "open" lines and
  // a client context that trusts the certificate it serves (its own, or `trusted`).
  void launch(const std::vector<std::string>& options = {}, const std::string& trusted = "") {
    if (fw.pid <= 0 && !replaying) ASSERT_NO_FATAL_FAILURE(start_firmware_here());
    std::vector<std::string> args = {"view", "--listen", "0.0.0.0:0", "--record-dir", work, "--token-file", token_file};
    args.insert(args.end(), options.begin(), options.end());
    fs::remove(work + "/view.err");  // the child truncates it only once it runs
    view = spawn_client(args, work, "view");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(start_timeout_ms);
    const std::regex page("open https://" + std::regex_replace(far.near_address, std::regex("\\."), "\\.") +
                          ":([0-9]+)/\\?token=([0-9a-f]+)\n");
    std::smatch found;
    for (;;) {
      err = file_text(work + "/view.err");
      if (std::regex_search(err, found, page) &&
          err.find(replaying ? "probe_client: replaying" : "connected to 127.0.0.1:7538") != std::string::npos)
        break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << err;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port = static_cast<uint16_t>(std::stoi(found[1]));
    token = found[2];
    certificate = trusted.empty() ? certificate_in(file_text(fs::path(token_file).parent_path() / "view-tls.pem"))
                                  : trusted;
    tls.emplace(ssl::context::tls_client);
    tls->add_certificate_authority(net::buffer(certificate));
  }
  peer far_tls() { return {&far, &*tls}; }
  reply from_far(http::verb method, const std::string& target, const std::map<std::string, std::string>& headers = {},
                 const std::string& body = "") {
    return request(far_tls(), far.near_address, port, method, target, headers, body);
  }
  std::string origin() const { return "https://" + far.near_address + ":" + std::to_string(port); }
  std::string bearer() const { return "Bearer " + token; }
  std::string protocols() const { return "probe-view, probe-view-token." + token; }

  far_computer far;
  bool replaying = false;  // the view replays a recording (launch's options give it), with no firmware
  std::string token_file;
  std::string token, err, certificate;
  std::optional<ssl::context> tls;
};

TEST_F(ViewAccessProcess, WithoutTheTokenOnlyThePagesFilesAnswerAndNothingReachesTheFirmware) {
  launch();
  // The files the token and the certificate came from are the user's alone.
  for (const std::string& path : {token_file, (fs::path(token_file).parent_path() / "view-tls.pem").string()}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  EXPECT_EQ(file_text(token_file), token + "\n");
  EXPECT_NE(err.find("on any address but loopback the page asks for the token kept in " + token_file),
            std::string::npos) << err;
  EXPECT_NE(err.find("open https://127.0.0.1:" + std::to_string(port) + "/ (on this computer, no token)"),
            std::string::npos) << err;
  const certificate_facts facts = certificate_facts_of(certificate);
  EXPECT_NE(err.find("has the SHA-256 fingerprint " + facts.fingerprint + ": "), std::string::npos) << err;

  struct route {
    http::verb method;
    const char* target;
    const char* body;
    unsigned status;  // without the token
  };
  const route routes[] = {
      {http::verb::get, "/", "", 200},
      {http::verb::get, "/index.html", "", 200},
      {http::verb::get, "/view.js", "", 200},
      {http::verb::get, "/view.css", "", 200},
      {http::verb::get, "/no-such-file", "", 401},
      {http::verb::get, "/api/state", "", 401},
      {http::verb::get, "/api/snapshot.png", "", 401},
      {http::verb::post, "/api/settings", R"({"lines": 20})", 401},
      {http::verb::post, "/api/start", "", 401},
      {http::verb::post, "/api/stop", "", 401},
      {http::verb::post, "/api/record", R"({"record": true})", 401},
      {http::verb::post, "/api/end", "", 401},
      {http::verb::post, "/?token=not-the-token", "", 401},
  };
  const std::string wrong = std::string(token.size(), token[0] == 'a' ? 'b' : 'a');
  const std::vector<std::map<std::string, std::string>> without = {
      {},
      // The cookie the view used to set: no credential any more.
      {{"Cookie", "probe_view_" + std::to_string(port) + "=" + token}},
      {{"Authorization", "Bearer " + wrong}},
      {{"Sec-WebSocket-Protocol", "probe-view, probe-view-token." + wrong}},
  };
  for (const route& r : routes) {
    for (const auto& headers : without) {
      auto with_origin = headers;
      with_origin["Origin"] = origin();
      const reply got = from_far(r.method, r.target, with_origin, r.body);
      const std::string name = std::string(r.target) + (headers.empty() ? "" : " with " + headers.begin()->second);
      EXPECT_EQ(got.status, r.status) << name << ": " << got.body;
      EXPECT_EQ(got.headers.count("Set-Cookie"), 0u) << name;
      EXPECT_EQ(got.body.find("\"connected\""), std::string::npos) << name << ": no state in " << got.body;
      if (r.status != 200) {
        EXPECT_EQ(got.body.find("<html"), std::string::npos) << name << ": no page";
      }
    }
  }
  for (const auto& headers : without) {
    auto opening = upgrade(origin());
    opening.insert(headers.begin(), headers.end());
    const reply got = from_far(http::verb::get, "/ws", opening);
    EXPECT_EQ(got.status, 401u) << "the WebSocket" << (headers.empty() ? "" : " with " + headers.begin()->second) << ": "
                                << got.body;
  }

  EXPECT_EQ(count_of(console(&fw), "RedPitaya settings:"), 1u) << "only the start-up report: no frame came";
  const reply here = request({nullptr, &*tls}, "127.0.0.1", port, http::verb::get, "/api/state");
  ASSERT_EQ(here.status, 200u) << "loopback needs no token: " << here.body;
  const auto state = nlohmann::json::parse(here.body);
  EXPECT_EQ(state["scan"], "idle");
  EXPECT_EQ(state["settings"]["lines"], 64);
  EXPECT_TRUE(state["frames"].empty()) << state["frames"].dump();
}

TEST_F(ViewAccessProcess, TheTokenOpensThePageWithoutACookieAndAForeignHostIsRefused) {
  launch({"--allow-host", "scanner.example.org"});

  reply page = from_far(http::verb::get, "/?token=" + token);
  ASSERT_EQ(page.status, 200u) << page.body;
  EXPECT_NE(page.body.find("<canvas"), std::string::npos);
  EXPECT_EQ(page.headers.count("Set-Cookie"), 0u) << "the page keeps the token itself";
  const reply state = from_far(http::verb::get, "/api/state", {{"Authorization", bearer()}});
  ASSERT_EQ(state.status, 200u) << state.body;
  EXPECT_TRUE(nlohmann::json::parse(state.body)["connected"].get<bool>());
  EXPECT_EQ(state.headers.count("Set-Cookie"), 0u);
  std::string chosen;
  const std::string first =
      websocket_first(far_tls(), far.near_address, port, {{"Origin", origin()}, {"Sec-WebSocket-Protocol", protocols()}},
                      &chosen);
  EXPECT_NE(first.find("\"connected\":true"), std::string::npos) << "the WebSocket's first message is the state: " << first;
  EXPECT_EQ(chosen, "probe-view") << "the answer names our subprotocol, not the token's";

  // A setting from the page reaches the firmware; a script may bring the token in the query.
  const reply set =
      from_far(http::verb::post, "/api/settings", {{"Authorization", bearer()}, {"Origin", origin()}}, R"({"lines": 20})");
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_NE(wait_console(&fw, "Number of line per image: 20"), std::string::npos);
  const reply http_origin = from_far(http::verb::post, "/api/settings",
                                     {{"Authorization", bearer()}, {"Origin", "http://" + far.near_address + ":" +
                                                                                 std::to_string(port)}},
                                     R"({"lines": 22})");
  EXPECT_EQ(http_origin.status, 403u) << "the page is https: an http Origin is another site's: " << http_origin.body;
  EXPECT_EQ(from_far(http::verb::get, "/api/state?token=" + token).status, 200u);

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
    const reply got = from_far(http::verb::get, "/api/state", {{"Host", h.host}, {"Authorization", bearer()}});
    EXPECT_EQ(got.status, h.status) << "Host " << h.host << ": " << got.body;
    if (h.status != 200) {
      EXPECT_EQ(got.body.find("\"connected\""), std::string::npos) << h.host;
    }
  }

  // The next start keeps the token and the certificate.
  kill(view, SIGINT);
  EXPECT_EQ(wait_client(view, client_timeout_ms), 0) << file_text(work + "/view.err");
  view = -1;
  const std::string before = token, kept = certificate;
  launch();
  EXPECT_EQ(token, before);
  EXPECT_EQ(certificate, kept);
  EXPECT_EQ(from_far(http::verb::get, "/api/state", {{"Authorization", bearer()}}).status, 200u);
}

// A replay served to the network asks for the same token: no API route and no WebSocket answer
// without it; with it a phone plays the recording (no firmware behind it).
TEST_F(ViewAccessProcess, AReplayAsksForTheTokenAsALiveViewDoes) {
  std::string error;
  ASSERT_TRUE(write_test_recording(work + "/recorded", replay_test_run(), frames_of(0, 120), &error)) << error;
  replaying = true;
  launch({"--replay", work + "/recorded"});
  const struct {
    http::verb method;
    const char* target;
    const char* body;
  } routes[] = {{http::verb::get, "/api/state", ""},       {http::verb::get, "/api/recordings", ""},
                {http::verb::post, "/api/replay", R"({"play": true})"}, {http::verb::post, "/api/start", ""},
                {http::verb::post, "/api/record", R"({"record": true})"}};
  for (const auto& r : routes) {
    const reply got = from_far(r.method, r.target, {{"Origin", origin()}}, r.body);
    EXPECT_EQ(got.status, 401u) << r.target << ": " << got.body;
    EXPECT_EQ(got.body.find("\"replay\""), std::string::npos) << r.target << ": no state in " << got.body;
  }
  EXPECT_EQ(from_far(http::verb::get, "/ws", upgrade(origin())).status, 401u) << "the WebSocket";
  EXPECT_EQ(from_far(http::verb::get, "/replay.js").status, 200u) << "the page's own files need no token";

  const reply state = from_far(http::verb::get, "/api/state", {{"Authorization", bearer()}});
  ASSERT_EQ(state.status, 200u) << state.body;
  EXPECT_EQ(nlohmann::json::parse(state.body)["replay"]["name"], "recorded");
  const std::string first =
      websocket_first(far_tls(), far.near_address, port, {{"Origin", origin()}, {"Sec-WebSocket-Protocol", protocols()}});
  EXPECT_NE(first.find("\"replay\":{"), std::string::npos) << "the WebSocket's first message: " << first;
  const reply play = from_far(http::verb::post, "/api/start", {{"Authorization", bearer()}, {"Origin", origin()}});
  ASSERT_EQ(play.status, 200u) << play.body;
  EXPECT_EQ(nlohmann::json::parse(play.body)["replay"]["playing"], true);
}

// Plain HTTP on the HTTPS port hears where the page is and nothing else; old protocols are refused
// (openssl s_client from the second computer, its own floor lowered so that only the view decides).
TEST_F(ViewAccessProcess, PlainHttpHearsTheHttpsAddressAndOldTlsIsRefused) {
  // The system's own floor (Debian's openssl.cnf asks for TLS 1.2) lowered for the view too: what
  // is refused, the view refuses itself.
  std::ofstream(work + "/openssl.cnf") << "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                                          "[sys]\nCipherString = DEFAULT@SECLEVEL=0\nMinProtocol = None\n";
  setenv("OPENSSL_CONF", (work + "/openssl.cnf").c_str(), 1);
  launch();
  unsetenv("OPENSSL_CONF");
  const std::string https = "https://" + far.near_address + ":" + std::to_string(port) + "/";
  for (const std::string& target : std::vector<std::string>{"/", "/?token=" + token, "/api/state?token=" + token, "/view.js"}) {
    reply got = request({&far, nullptr}, far.near_address, port, http::verb::get, target);
    EXPECT_EQ(got.status, 301u) << target << ": " << got.body;
    EXPECT_EQ(got.headers["Location"], https) << target;
    EXPECT_EQ(got.body, "This page is served over HTTPS only: " + https + "\n") << target;
    EXPECT_EQ(got.body.find(token), std::string::npos) << target;
  }
  const std::string log = work + "/s_client.log";
  struct row {
    const char* protocol;
    bool accepted;
  };
  const row protocols[] = {{"-tls1", false}, {"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", true}};
  for (const row& r : protocols) {
    const std::string command = far_command(&far, "openssl s_client -connect " + far.near_address + ":" +
                                                      std::to_string(port) + " " + r.protocol +
                                                      " -cipher DEFAULT@SECLEVEL=0 </dev/null >" + log + " 2>&1");
    const int status = std::system(command.c_str());
    const std::string out = file_text(log);
    const bool handshake = out.find("BEGIN CERTIFICATE") != std::string::npos;
    EXPECT_EQ(handshake, r.accepted) << r.protocol << " (status " << status << "):\n" << out;
  }
  // SSLv3 where this openssl still speaks it: refused as well.
  const std::string ssl3 = far_command(&far, "openssl s_client -connect " + far.near_address + ":" +
                                                 std::to_string(port) + " -ssl3 </dev/null >" + log + " 2>&1");
  std::system(ssl3.c_str());
  EXPECT_EQ(file_text(log).find("BEGIN CERTIFICATE"), std::string::npos) << file_text(log);
  EXPECT_EQ(from_far(http::verb::get, "/api/state", {{"Authorization", bearer()}}).status, 200u) << "still serving";
}

// What crosses the clinic's network during a session: tcpdump on the second computer.
TEST_F(ViewAccessProcess, ACaptureOfASessionHoldsNoTokenSettingOrPatientInTheClear) {
  if (std::system("command -v tcpdump >/dev/null 2>&1") != 0)
    SKIP_WITHOUT_TOOL("tcpdump is not installed (scripts/install_deps.sh installs it)");
  const std::string patient = "Capturetest^Jane", patient_id = "ID-CAPTURE-8771";
  launch({"--patient-name", patient, "--patient-id", patient_id});
  const std::string capture = work + "/session.pcap", log = work + "/tcpdump.log";
  const std::string command = far_command(&far, "tcpdump --immediate-mode -i " + far.far_link + " -U -s 0 -w " + capture +
                                                    " tcp port " + std::to_string(port) + " >" + log + " 2>&1");
  const pid_t dump = fork();
  if (dump == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), nullptr);
    _exit(127);
  }
  for (int k = 0; k < 500 && file_text(log).find("listening on") == std::string::npos; ++k) usleep(10000);
  ASSERT_NE(file_text(log).find("listening on"), std::string::npos) << file_text(log);

  // The session: the printed address, the state, a setting, the WebSocket.
  ASSERT_EQ(from_far(http::verb::get, "/?token=" + token).status, 200u);
  const reply state = from_far(http::verb::get, "/api/state", {{"Authorization", bearer()}});
  ASSERT_EQ(state.status, 200u);
  const reply set =
      from_far(http::verb::post, "/api/settings", {{"Authorization", bearer()}, {"Origin", origin()}}, R"({"lines": 37})");
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_NE(set.body.find("\"lines\":37"), std::string::npos) << "the answer holds the value: " << set.body;
  const std::string first =
      websocket_first(far_tls(), far.near_address, port, {{"Origin", origin()}, {"Sec-WebSocket-Protocol", protocols()}});
  EXPECT_NE(first.find("\"lines\":37"), std::string::npos) << first;

  usleep(300000);
  kill(dump, SIGINT);
  waitpid(dump, nullptr, 0);
  const std::string bytes = file_text(capture);
  ASSERT_GT(bytes.size(), 2000u) << "the capture saw the session: " << file_text(log);
  EXPECT_NE(bytes.find("\x16\x03"), std::string::npos) << "TLS records";
  for (const std::string& secret : {token, std::string("\"lines\":37"), std::string("\"lines\": 37"), patient,
                                    patient_id, std::string("Number of line"), std::string("/api/settings")})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << "\"" << secret << "\" crossed the network in the clear";
}

// The files the view opens by a user's path: a FIFO, a socket or a device gets a clear message and
// exit 1 at once; a key others may read is refused as the token file is; a user's certificate is
// the one served.
TEST_F(ViewAccessProcess, AUsersCertificateIsServedAndNoFileButARegularOneIsTaken) {
  const std::string key = work + "/key.pem", cert = work + "/cert.pem";
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 90 -subj "
                           "/CN=probe -addext subjectAltName=IP:" + far.near_address + " -keyout " + key + " -out " +
                           cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  chmod(key.c_str(), 0600);
  launch({"--tls-cert", cert, "--tls-key", key}, file_text(cert));
  EXPECT_FALSE(fs::exists(fs::path(token_file).parent_path() / "view-tls.pem")) << "no certificate of its own";
  EXPECT_NE(err.find("given with --tls-cert, " + cert + ") has the SHA-256 fingerprint " +
                     certificate_facts_of(file_text(cert)).fingerprint),
            std::string::npos) << err;
  EXPECT_EQ(from_far(http::verb::get, "/api/state", {{"Authorization", bearer()}}).status, 200u)
      << "served with the user's certificate (the client trusts that one alone)";
  end_view();

  mkfifo((work + "/fifo").c_str(), 0600);
  const std::string sock = special_files(work)[1].first;
  struct row {
    const char* name;
    std::vector<std::string> options;
    std::string says;
  };
  const row rows[] = {
      {"the token a FIFO", {"--token-file", work + "/fifo"}, work + "/fifo is a FIFO, not a file"},
      {"the token a socket", {"--token-file", sock}, sock + " is a socket, not a file"},
      {"the certificate a FIFO", {"--tls-cert", work + "/fifo", "--tls-key", key}, work + "/fifo is a FIFO, not a file"},
      {"the key a FIFO", {"--tls-cert", cert, "--tls-key", work + "/fifo"}, work + "/fifo is a FIFO, not a file"},
      {"the key a device", {"--tls-cert", cert, "--tls-key", "/dev/zero"}, "/dev/zero is a device, not a file"},
      {"a key others may read", {"--tls-cert", cert, "--tls-key", work + "/open-key.pem"},
       "may be read or changed by others (mode 644)"},
      {"its own certificate a FIFO", {"--token-file", work + "/fifo-dir/token"}, "/fifo-dir/view-tls.pem is a FIFO"},
  };
  fs::copy_file(key, work + "/open-key.pem");
  chmod((work + "/open-key.pem").c_str(), 0644);
  fs::create_directory(work + "/fifo-dir");
  chmod((work + "/fifo-dir").c_str(), 0700);
  mkfifo((work + "/fifo-dir/view-tls.pem").c_str(), 0600);
  for (const row& r : rows) {
    std::vector<std::string> args = {"view", "--listen", "0.0.0.0:0", "--record-dir", work};
    if (r.options[0] != "--token-file") args.insert(args.end(), {"--token-file", token_file});
    args.insert(args.end(), r.options.begin(), r.options.end());
    const auto begun = std::chrono::steady_clock::now();
    const client_run run = run_client(args, work);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    EXPECT_EQ(run.status, 1) << r.name << ": " << run.err;
    EXPECT_NE(run.err.find(r.says), std::string::npos) << r.name << ": " << run.err;
    EXPECT_EQ(run.err.find("open http"), std::string::npos) << r.name << ": it did not start";
    EXPECT_LT(took.count(), 20000) << r.name << ": at once";
  }
}

// OpenIGTLink from the second computer, with the protocol's own library as the viewer: closed at
// connect when its address is not on the list, images as ever when it is.
TEST_F(ViewAccessProcess, OpenIgtLinkServesOnlyTheViewersOnItsAllowList) {
  struct row {
    const char* name;
    std::string allow;
    bool served;
  };
  // Prefixes and the other forms of the list: the address_list unit test.
  const row rows[] = {
      {"another address allowed", "10.75.39.200 127.0.0.1", false},
      {"its network allowed", "10.75.39.0/24", true},
  };
  const uint16_t igtl_port = 18944;
  for (const row& r : rows) {
    launch({"--igtl-port", std::to_string(igtl_port), "--igtl-listen", "0.0.0.0", "--igtl-allow", r.allow});
    ASSERT_EQ(request({nullptr, &*tls}, "127.0.0.1", port, http::verb::post, "/api/start").status, 200u);
    igtl_viewer viewer;
    bool connected = false;
    ASSERT_TRUE(in_far_computer(&far, [&] { connected = viewer.connect(igtl_port, 5000, far.near_address.c_str()); }));
    ASSERT_TRUE(connected) << r.name;
    viewer.read_all_in_background();
    // Images within 30 s; a viewer the view refuses has heard nothing after 1.5 s (it was closed:
    // one it took hears the state and the settings at once).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(r.served ? 30000 : 1500);
    while ((!r.served || viewer.images_read() < 2) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    viewer.leave();
    viewer.join();
    // The state the page gets is published about once a second.
    nlohmann::json state;
    for (int k = 0; k < 100; ++k) {
      state = nlohmann::json::parse(request({nullptr, &*tls}, "127.0.0.1", port, http::verb::get, "/api/state").body);
      if (state["igtl"]["clients_total"].get<int>() + state["igtl"]["clients_refused"].get<int>() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (r.served) {
      EXPECT_GE(viewer.of_type("IMAGE").size(), 2u) << r.name;
      EXPECT_EQ(state["igtl"]["clients_refused"], 0) << r.name;
    } else {
      EXPECT_TRUE(viewer.messages.empty()) << r.name << ": " << viewer.messages.size() << " messages, the first "
                                           << viewer.messages.front().type;
      EXPECT_EQ(state["igtl"]["clients_refused"], 1) << r.name;
      EXPECT_NE(file_text(work + "/view.err").find("OpenIGTLink: a viewer from " + far.far_address),
                std::string::npos) << file_text(work + "/view.err");
    }
    end_view();
  }
}

// The page in a real browser (tests/browser/token_test.mjs) over HTTPS, the view's certificate
// accepted by its key's hash alone: it works end to end with the token from the address, which
// then is gone from the address bar and reaches no other server of this host.
TEST_F(ViewAccessProcess, ABrowserKeepsTheTokenInThePageAndOutOfEveryOtherServer) {
  if (const std::string why = node_missing(); !why.empty()) SKIP_WITHOUT_TOOL(why);
  launch();
  const std::string url = "https://" + far.near_address + ":" + std::to_string(port) + "/?token=" + token;
  std::ofstream(work + "/cert.pem") << certificate;
  const std::string log = work + "/token-test.log";
  const std::string command = "node " + std::string(probe_source_dir) + "/tests/browser/token_test.mjs --modules " +
                              probe_node_modules + " --url " + url + " --cert " + work + "/cert.pem --token " + token +
                              " >" + log + " 2>&1";
  const int status = std::system(command.c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  const std::string output = file_text(log);
  if (code == 77) SKIP_WITHOUT_TOOL(output);
  EXPECT_EQ(code, 0) << output << "\nthe view said:\n" << file_text(work + "/view.err");
  std::printf("%s", output.c_str());
  // The recording the page made.
  bool recorded = false;
  for (const auto& entry : fs::directory_iterator(work))
    if (entry.is_directory() && fs::exists(entry.path() / "lines.npy")) recorded = true;
  EXPECT_TRUE(recorded) << "the page's Record made a recording in " << work;
}

}  // namespace

namespace {

// What the view keeps (its token, its certificate and key) survives a kill at any moment of its
// first start: killed at 40 moments spread over the time a first start takes to print its address
// (and a little beyond), each file is absent or whole, and the next start takes them as they are.
TEST(ViewKeptFiles, AKillAtAnyMomentOfTheFirstStartLeavesThemAbsentOrWhole) {
  const std::string work = fresh_directory("view-kill");
  ASSERT_FALSE(work.empty());
  const std::string token_file = work + "/state/view-token", pem = work + "/state/view-tls.pem";
  const std::vector<std::string> args = {"view", "--listen", "0.0.0.0:0", "--host", "127.0.0.1:1", "--record-dir", work,
                                         "--token-file", token_file};
  // How long a first start takes here (under qemu or a sanitizer far longer than natively).
  const auto begun = std::chrono::steady_clock::now();
  const pid_t first = spawn_client(args, work, "view");
  ASSERT_NE(wait_open_port(work + "/view.err", "https://127.0.0.1:", "", start_timeout_ms), 0) << file_text(work + "/view.err");
  const auto start_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
  kill(first, SIGKILL);
  wait_client(first, client_timeout_ms);
  const auto step = start_us * 1.2 / 40;
  int whole_token = 0, whole_certificate = 0;
  for (int moment = 0; moment < 40; ++moment) {
    fs::remove_all(work + "/state");
    const pid_t view = spawn_client(args, work, "view");
    std::this_thread::sleep_for(step * moment);
    kill(view, SIGKILL);
    wait_client(view, client_timeout_ms);
    if (fs::exists(token_file)) {
      const std::string token = file_text(token_file);
      EXPECT_EQ(token.size(), 49u) << "killed at moment " << moment << " of 40: the token file holds \"" << token << "\"";
      ++whole_token;
    }
    if (fs::exists(pem)) {
      const std::string text = file_text(pem);
      EXPECT_TRUE(certificate_facts_of(text).ok && text.find("END PRIVATE KEY") != std::string::npos)
          << "killed at moment " << moment << " of 40: view-tls.pem is torn:\n" << text;
      ++whole_certificate;
    }
    if (HasFailure()) break;
    // The next start takes what is there.
    if (fs::exists(token_file) || fs::exists(pem)) {
      const std::string kept = file_text(pem);
      const pid_t again = spawn_client(args, work, "again");
      EXPECT_NE(wait_open_port(work + "/again.err", "https://127.0.0.1:", "", start_timeout_ms), 0)
          << "killed at moment " << moment << " of 40, the next start: " << file_text(work + "/again.err");
      kill(again, SIGKILL);
      wait_client(again, client_timeout_ms);
      if (!kept.empty()) {
        EXPECT_EQ(file_text(pem), kept) << "a whole certificate is reused";
      }
    }
  }
  std::printf("of 40 kills within %.1f ms of the start, %d left a token and %d a certificate, each whole\n",
              start_us.count() * 1.2 / 1000, whole_token, whole_certificate);
  EXPECT_GT(whole_certificate, 0) << "no kill came after the certificate was made: the moments are too early";
  EXPECT_LT(whole_token, 40) << "no kill came before the token was made: the moments are too late";
  if (!HasFailure()) fs::remove_all(work);
}

}  // namespace
