// Whole-process tests of `probe_client view` without a browser: the real firmware on the
// simulated board, the real tool, and its HTTP API and WebSocket spoken over loopback with
// Boost.Beast as a script would speak them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "link/client_settings.h"
#include "client_support.h"
#include "receive/client_sweep.h"
#include "igtl_viewer.h"
#include "process_harness.h"
#include "tool_process_test.h"
#include "view_http.h"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class ClientViewProcess : public tool_process_test {
 protected:
  ClientViewProcess() : tool_process_test("view") {}
  // The firmware, then the tool on a port the system picks, recording into the work directory.
  void launch(const std::vector<std::string>& options = {}, bool with_image = false) {
    ASSERT_NO_FATAL_FAILURE(start_firmware_here(with_image ? image_file::tests : image_file::none));
    std::vector<std::string> args = {"--record-dir", work};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_NO_FATAL_FAILURE(launch_view(args));
  }
  // The port the tool serves on, once its standard error holds `also` too.
  void wait_served(const std::string& also) {
    port = wait_open_port(work + "/view.err", "http://127.0.0.1:", also, start_timeout_ms);
    ASSERT_NE(port, 0) << view_err();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// A value the firmware would not store is refused with the command line's own message, nothing
// goes to the firmware, and the tool goes on serving; a good value reaches the firmware.
TEST_F(ClientViewProcess, RefusalsCarryTheCommandLinesMessageAndSendNothing) {
  launch();
  struct refusal {
    const char* name;
    const char* body;
    std::vector<std::string> command_line;  // the same request on the command line, if it has one
    const char* message;
  };
  const refusal cases[] = {
      {"too few lines", R"({"lines": 5})", {"--lines", "5"}, "would store 10"},
      {"decimation not a multiple of 8", R"({"decimation": 12})", {"--decimation", "12"}, "would store 8"},
      {"angle beyond a byte", R"({"angle": 300})", {"--angle", "300"}, "one byte"},
      {"points beyond two bytes", R"({"points": 70000})", {"--points", "70000"}, "two bytes"},
      {"a frame too long for one datagram", R"({"transport": "udp", "points": 40000})", {}, "UDP datagram"},
      {"a name the firmware has not", R"({"gain": 3})", {}, "no setting is named \"gain\""},
      {"a number as text", R"({"lines": "20"})", {}, "whole number"},
      {"no JSON at all", "lines=20", {}, "no JSON"},
  };
  for (const refusal& c : cases) {
    const http_reply r = post(port, "/api/settings", c.body, {{"Origin", origin()}});
    EXPECT_EQ(r.status, 400u) << c.name << ": " << r.body;
    const std::string error = r.json().value("error", "");
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << r.body;
    if (c.command_line.empty()) continue;
    std::vector<std::string> args = {"settings"};
    args.insert(args.end(), c.command_line.begin(), c.command_line.end());
    const client_run cli = run_client(args, work);
    EXPECT_EQ(cli.status, 2) << c.name;
    EXPECT_NE(cli.err.find("probe_client: " + error + "\n"), std::string::npos)
        << c.name << ": the page says \"" << error << "\", the command line\n" << cli.err;
  }
  EXPECT_EQ(count_of(console(&fw), "RedPitaya settings:"), 1u) << "only the start-up report: no frame was applied";
  EXPECT_EQ(state(port)["settings"]["lines"], 64);

  const http_reply good = post(port, "/api/settings", R"({"lines": 20, "tgc_end": 99})", {{"Origin", origin()}});
  ASSERT_EQ(good.status, 200u) << good.body;
  EXPECT_EQ(good.json()["last_reply"], "(4, 20) (11, 99) ");
  EXPECT_EQ(good.json()["settings"]["lines"], 20);
  EXPECT_EQ(state(port)["settings"]["tgc_end"], 99) << "GET /api/state after the answer tells what it did";
  EXPECT_NE(wait_console(&fw, "Number of line per image: 20"), std::string::npos);
  interrupt_view();
  const int control = connect_control();
  ASSERT_GE(control, 0);
  std::array<uint8_t, 28> greeting{};
  ASSERT_TRUE(read_exact(control, greeting.data(), greeting.size()));
  EXPECT_EQ(greeting[2 * number_of_line + 1], 20) << "the next greeting holds it";
  EXPECT_EQ(shutdown_firmware(&fw, control), 0);
}

// Line frames of the start-up defaults (1024 points of 16 bits) to 7539 over UDP, lines 0 on.
void send_udp_lines(int count) {
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<uint8_t> frame(2 * (probe_points(probe_settings_defaults()) + 1), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(test_stream_port_1);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int line = 0; line < count; ++line) {
    frame[0] = static_cast<uint8_t>(line);
    sendto(sender, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  close(sender);
}

// The test answers on 7538 in the firmware's place, so that it decides when each reply goes: the
// view started with `options` is greeted with the start-up defaults. The connection, or -1.
int greet_as_firmware(const std::vector<std::string>& options, const std::string& work, pid_t* view) {
  const int listener = listen_tcp(test_control_port);
  if (listener < 0) return -1;
  std::vector<std::string> args = {"view", "--listen", "127.0.0.1:0", "--record-dir", work};
  args.insert(args.end(), options.begin(), options.end());
  *view = spawn_client(args, work, "view");
  const int control = accept_within(listener, start_timeout_ms);
  close(listener);
  const probe_settings defaults = probe_settings_defaults();
  settings_frame greeting{};
  for (size_t k = 0; k < greeting.size() / 2; ++k) {
    greeting[2 * k] = static_cast<uint8_t>(k);
    greeting[2 * k + 1] = defaults.data[k];
  }
  if (control >= 0 && !send_all(control, greeting.data(), greeting.size())) {
    close(control);
    return -1;
  }
  return control;
}

// A start that comes while the settings this view sent are still unanswered starts the run they
// make: the firmware takes its frames in order.
TEST_F(ClientViewProcess, AStartBehindUnansweredSettingsRunsWithThem) {
  const int control = greet_as_firmware({"--emulated", "--udp"}, work, &view);
  ASSERT_GE(control, 0);
  settings_frame chosen{};
  ASSERT_TRUE(read_exact(control, chosen.data(), chosen.size())) << "the view sends its settings";
  ASSERT_NO_FATAL_FAILURE(wait_served("connected to 127.0.0.1:7538"));

  std::thread start([this] { EXPECT_EQ(post(port, "/api/start").status, 200u); });
  EXPECT_EQ(wait_state(port, [](const nlohmann::json& s) { return s["scan"] == "starting"; })["scan"], "starting");
  ASSERT_TRUE(send_all(control, chosen.data(), chosen.size()));
  settings_frame start_frame{};
  ASSERT_TRUE(read_exact(control, start_frame.data(), start_frame.size())) << "the start follows";
  EXPECT_EQ(start_frame[0], 13);
  EXPECT_EQ(start_frame[1], 1);
  ASSERT_TRUE(send_all(control, start_frame.data(), start_frame.size()));
  start.join();

  const nlohmann::json run = state(port)["run"];
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(run["transport"], "udp");
  EXPECT_EQ(run["source"], "emulated");
  send_udp_lines(3);
  const nlohmann::json after =
      wait_state(port, [](const nlohmann::json& s) { return s["run"].is_object() && s["run"]["lines_received"] == 3; });
  EXPECT_EQ(after["run"]["lines_received"], 3) << "the lines the firmware then sends are taken: " << after.dump(2);
  close(control);
  interrupt_view();
}

// The warning that no line has come is taken back when the first one comes after all.
TEST_F(ClientViewProcess, ALateFirstLineTakesBackItsWarning) {
  const int control = greet_as_firmware({"--udp", "--first-line-timeout", "1"}, work, &view);
  ASSERT_GE(control, 0);
  ASSERT_NO_FATAL_FAILURE(wait_served("connected to 127.0.0.1:7538"));
  std::thread answer([control] {
    // The view's settings, then its start: each answered as the firmware would.
    settings_frame frame{};
    for (int k = 0; k < 2 && read_exact(control, frame.data(), frame.size()); ++k)
      send_all(control, frame.data(), frame.size());
  });
  EXPECT_EQ(post(port, "/api/start").status, 200u);
  answer.join();
  const nlohmann::json warned = wait_state(
      port, [](const nlohmann::json& s) { return s["message"].get<std::string>().find("no line frame arrived") == 0; });
  EXPECT_EQ(warned["message"], "no line frame arrived within 1 s (does a firewall hold back ports 7539 and 7540?)");
  // Lines keep coming, so that no pause of theirs is told meanwhile.
  std::atomic<bool> done{false};
  std::thread lines([&done] {
    for (int sweep = 0; !done.load(); ++sweep) {
      send_udp_lines(64);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const nlohmann::json after = wait_state(port, [](const nlohmann::json& s) {
    return s["run"].is_object() && s["run"]["lines_received"] > 0 && s["message"] == "";
  });
  done = true;
  lines.join();
  EXPECT_GT(after["run"]["lines_received"], 0);
  EXPECT_EQ(after["message"], "") << "lines come, and the state still says none has";
  close(control);
  interrupt_view();
}

// Requests for another Host (DNS rebinding) and state changes from another site's page are
// refused before anything reaches the firmware; state changes are POST only; bad requests end
// their own connection and the server goes on.
TEST_F(ClientViewProcess, HostAndOriginAreCheckedBeforeAnythingIsDone) {
  launch();
  const std::string here = "127.0.0.1:" + std::to_string(port);
  struct row {
    const char* name;
    http::verb method;
    const char* target;
    std::map<std::string, std::string> headers;
    unsigned status;
  };
  const row rows[] = {
      {"the page", http::verb::get, "/", {}, 200},
      {"the page by localhost", http::verb::get, "/", {{"Host", "localhost:" + std::to_string(port)}}, 200},
      {"a rebinding name", http::verb::get, "/api/state", {{"Host", "attacker.example:" + std::to_string(port)}}, 403},
      {"another loopback address", http::verb::get, "/api/state", {{"Host", "127.0.0.2:" + std::to_string(port)}}, 403},
      {"a start from another site", http::verb::post, "/api/start", {{"Origin", "http://attacker.example"}}, 403},
      {"a start from a sandboxed frame", http::verb::post, "/api/start", {{"Origin", "null"}}, 403},
      {"a start through a rebinding name", http::verb::post, "/api/start",
       {{"Host", "attacker.example:" + std::to_string(port)}, {"Origin", "http://attacker.example:" + std::to_string(port)}},
       403},
      {"settings from another site", http::verb::post, "/api/settings", {{"Origin", "http://attacker.example"}}, 403},
      {"a recording from another site", http::verb::post, "/api/record", {{"Origin", "http://attacker.example"}}, 403},
      {"a start by GET", http::verb::get, "/api/start", {}, 405},
      {"the state by POST", http::verb::post, "/api/state", {{"Origin", origin()}}, 405},
      {"a file outside the page", http::verb::get, "/../CMakeLists.txt", {}, 404},
      {"an API that is not", http::verb::get, "/api/nothing", {}, 404},
      {"a stop from our page", http::verb::post, "/api/stop", {{"Origin", origin()}}, 200},
      {"a stop from a script", http::verb::post, "/api/stop", {}, 200},
  };
  for (const row& r : rows) {
    const http_reply reply = request(port, r.method, r.target, "", r.headers);
    EXPECT_EQ(reply.status, r.status) << r.name << ": " << reply.body;
  }
  const http_reply page = request(port, http::verb::get, "/");
  EXPECT_NE(page.body.find("<canvas id=\"bmode\""), std::string::npos);
  EXPECT_EQ(page.headers.at("X-Frame-Options"), "DENY") << "no other site frames the controls";

  // The WebSocket: other sites' pages may not watch; our page gets the state first.
  const std::map<std::string, std::string> upgrade = {{"Connection", "Upgrade"},
                                                      {"Upgrade", "websocket"},
                                                      {"Sec-WebSocket-Version", "13"},
                                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                      {"Origin", "http://attacker.example"}};
  EXPECT_EQ(request(port, http::verb::get, "/ws", "", upgrade).status, 403u);
  {
    net::io_context ioc;
    beast::websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    const std::string own = origin();
    ws.set_option(beast::websocket::stream_base::decorator(
        [own](beast::websocket::request_type& req) { req.set(http::field::origin, own); }));
    ws.handshake(here, "/ws");
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
    ws.read(buffer);
    EXPECT_TRUE(ws.got_text());
    EXPECT_EQ(nlohmann::json::parse(beast::buffers_to_string(buffer.data()))["connected"], true);
  }

  // Too large a body, and bytes that are no HTTP: each ends its own connection only.
  EXPECT_EQ(post(port, "/api/settings", std::string(70000, ' '), {{"Origin", origin()}}).status, 413u);
  {
    net::io_context ioc;
    tcp::socket junk(ioc);
    junk.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    net::write(junk, net::buffer(std::string("\x16\x03\x01 not HTTP at all\r\n\r\n")));
    beast::error_code ec;
    char byte;
    junk.read_some(net::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the server closes a connection that speaks no HTTP";
  }
  EXPECT_EQ(request(port, http::verb::get, "/api/state").status, 200u) << "and goes on serving";
  EXPECT_EQ(count_of(console(&fw), "RedPitaya settings:"), 1u) << "no refused request reached the firmware";
  interrupt_view();
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// A recording started and ended through the API is the directory `scan --out` writes: lines.npy
// in sweep order with the image's columns, meta.json with the run's losses, bmode.png. A setting
// changed during the scan restarts it with that setting; Ctrl-C stops the scan on the way out.
TEST_F(ClientViewProcess, RecordingFromTheApiIsTheScansRecording) {
  const int lines = 12, points = 300;
  launch({"--emulated", "--udp", "--bits", "8", "--decimation", "1", "--lines", std::to_string(lines), "--points",
          std::to_string(points)},
         true);
  const auto o = std::map<std::string, std::string>{{"Origin", origin()}};
  const http_reply early = post(port, "/api/record", R"({"record": true})", o);
  EXPECT_EQ(early.status, 409u) << early.body;
  EXPECT_NE(early.body.find("no scan runs"), std::string::npos);
  EXPECT_EQ(post(port, "/api/record", R"({"record": "yes"})", o).status, 400u);

  ASSERT_EQ(post(port, "/api/start", "", o).status, 200u);
  wait_state(port, [](const nlohmann::json& s) { return s["run"].is_object() && s["run"]["lines_received"] > 30; });
  const http_reply started = post(port, "/api/record", R"({"record": true})", o);
  ASSERT_EQ(started.status, 200u) << started.body;
  const std::string dir = started.json()["recording"]["dir"];
  EXPECT_EQ(fs::path(dir).parent_path(), fs::path(work));
  const nlohmann::json during = wait_state(port, [](const nlohmann::json& s) { return s["recording"]["lines"] > 5 * 12; });
  ASSERT_GT(during["recording"]["lines"], 5 * 12) << during.dump(2);
  const http_reply ended = post(port, "/api/record", R"({"record": false})", o);
  ASSERT_EQ(ended.status, 200u) << ended.body;
  EXPECT_EQ(ended.json()["recording"]["last"]["dir"], dir);
  EXPECT_EQ(ended.json()["recording"]["active"], false);

  const nlohmann::json meta = read_meta(dir);
  npy_file npy;
  ASSERT_TRUE(read_npy(dir + "/lines.npy", &npy));
  EXPECT_EQ(npy.descr, "|i1");
  EXPECT_EQ(npy.columns, points + 1u);
  ASSERT_EQ(npy.rows, meta["lines_received"].get<uint64_t>());
  ASSERT_EQ(npy.data.size(), npy.rows * npy.columns);
  EXPECT_EQ(meta["ports"]["7539"]["lost"], 0) << meta["ports"].dump();
  EXPECT_EQ(meta["ports"]["7539"]["received"], npy.rows) << "counted while it recorded";
  EXPECT_EQ(meta["stopped_by"], "record stop");
  EXPECT_EQ(meta["settings"]["transport"], "UDP");
  EXPECT_GE(meta["sweeps_complete"].get<int>(), 4);
  // The recording begins mid-run: its rows follow the sweep order from the place of its first.
  const auto* rows = reinterpret_cast<const uint8_t*>(npy.data.data());
  uint64_t first = 0;
  while (first < 2u * lines && (sequence_line(first, lines) != rows[0] ||
                                sequence_line(first + 1, lines) != rows[npy.columns]))
    ++first;
  for (uint64_t row = 0; row < npy.rows; ++row) {
    const uint8_t* frame = rows + row * npy.columns;
    ASSERT_EQ(frame[0], sequence_line(first + row, lines)) << "row " << row;
    for (int j = 0; j < points; j += 37)
      ASSERT_EQ(static_cast<int8_t>(frame[j + 1]), image_value(j, frame[0])) << "row " << row << ", sample " << j;
  }
  EXPECT_TRUE(fs::exists(dir + "/bmode.png"));
  ASSERT_TRUE(meta["bmode"].is_object());

  const http_reply snapshot = request(port, http::verb::get, "/api/snapshot.png?range_db=40&height=200");
  EXPECT_EQ(snapshot.status, 200u);
  EXPECT_EQ(snapshot.headers.at("Content-Type"), "image/png");
  EXPECT_EQ(snapshot.body.substr(1, 3), "PNG");
  EXPECT_EQ(request(port, http::verb::get, "/api/snapshot.png?height=3").status, 400u);

  // A change while it scans: one frame applies it and stops the scan, which starts again with it.
  const uint32_t run = state(port)["run"]["id"];
  const http_reply changed = post(port, "/api/settings", R"({"lines": 16})", o);
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(changed.json()["last_reply"], "(4, 16) (13, 0) ");
  const nlohmann::json again = wait_state(port, [run](const nlohmann::json& s) {
    return s["run"].is_object() && s["run"]["id"] > run && s["scan"] == "scanning" && s["run"]["lines_received"] > 16;
  });
  ASSERT_TRUE(again["run"].is_object()) << again.dump(2);
  EXPECT_EQ(again["run"]["lines"], 16);

  const size_t before = console(&fw).size();
  interrupt_view();
  EXPECT_NE(wait_console(&fw, "emulator thread off", reply_timeout_ms, before), std::string::npos) << console(&fw);
  const int control = connect_control();
  ASSERT_GE(control, 0);
  std::array<uint8_t, 28> greeting{};
  ASSERT_TRUE(read_exact(control, greeting.data(), greeting.size()));
  EXPECT_EQ(greeting[2 * start + 1], 0) << "no scan left running";
  EXPECT_EQ(shutdown_firmware(&fw, control), 0);
}

// The live view with --igtl-port: a viewer hears that the tool is connected, then the scan the
// page starts, sweep by sweep; the page's state counts what it took, and it hears the stop.
TEST_F(ClientViewProcess, OpenIGTLinkViewersWatchTheScanThePageRuns) {
  constexpr int igtl_port = 18944;
  launch({"--defaults", "--igtl-port", std::to_string(igtl_port)});
  igtl_viewer viewer;
  ASSERT_TRUE(viewer.connect(igtl_port, start_timeout_ms)) << file_text(work + "/view.err");
  // States that follow each other quickly reach a viewer as the latest one only: the scan is
  // started once the viewer has heard that the tool is connected and idle.
  for (igtl_received m; viewer.messages.size() < 8 && viewer.read_one(&m);) {
    const bool idle = m.type == "STATUS" && m.text == "connected, not scanning";
    viewer.messages.push_back(std::move(m));
    if (idle) break;
  }
  viewer.read_all_in_background();
  const auto o = std::map<std::string, std::string>{{"Origin", origin()}};
  ASSERT_EQ(post(port, "/api/start", "", o).status, 200u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(client_timeout_ms);
  while (viewer.images_read() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << file_text(work + "/view.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const nlohmann::json s = state(port);
  ASSERT_TRUE(s["igtl"].is_object()) << s.dump(2);
  EXPECT_EQ(s["igtl"]["port"], igtl_port);
  ASSERT_EQ(s["igtl"]["clients"].size(), 1u) << s["igtl"].dump(2);
  EXPECT_TRUE(s["igtl"]["clients"][0]["left_at"].is_null());
  EXPECT_GE(s["igtl"]["clients"][0]["messages_sent"].get<int>(), 3);
  EXPECT_EQ(s["igtl"]["clients"][0]["messages_skipped"], 0);
  ASSERT_EQ(post(port, "/api/stop", "", o).status, 200u);
  wait_state(port, [](const nlohmann::json& st) { return st["scan"] == "idle"; });
  interrupt_view();
  viewer.join();
  EXPECT_NE(file_text(work + "/view.out").find("Settings in effect"), std::string::npos)
      << "view prints the settings it starts with, as scan does";

  const auto statuses = viewer.of_type("STATUS");
  ASSERT_GE(statuses.size(), 3u);
  bool connected = false, scanning = false;
  for (const auto& m : statuses) {
    connected = connected || m.text == "connected, not scanning";
    scanning = scanning || (m.code == igtl::StatusMessage::STATUS_OK &&
                            m.text == "scanning: 64 lines of 1024 points, 16 bits over TCP, measured");
  }
  EXPECT_TRUE(connected && scanning);
  EXPECT_EQ(statuses.back().code, igtl::StatusMessage::STATUS_NOT_READY) << statuses.back().text;
  const auto settings = viewer.of_type("STRING");
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ(settings.front().device, "Settings");
  EXPECT_EQ(nlohmann::json::parse(settings.front().text, nullptr, false)["lines"], 64) << settings.front().text;
  for (const auto& m : viewer.of_type("IMAGE")) {
    EXPECT_EQ(m.device, "Image_Probe");
    EXPECT_TRUE(m.crc_ok);
  }
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// A view given no --record-dir records into a new directory of recordings/ in the directory it runs
// in, the folder .gitignore lists, as scan without --out does.
TEST_F(ClientViewProcess, RecordingsWithoutARecordDirGoUnderRecordings) {
  ASSERT_NO_FATAL_FAILURE(start_firmware_here());
  ASSERT_EQ(chdir(work.c_str()), 0);  // the tool runs where the test does
  ASSERT_NO_FATAL_FAILURE(launch_view({"--emulated", "--udp", "--lines", "12", "--points", "100"}));
  const auto o = std::map<std::string, std::string>{{"Origin", origin()}};
  ASSERT_EQ(post(port, "/api/start", "", o).status, 200u);
  wait_state(port, [](const nlohmann::json& s) { return s["run"].is_object() && s["run"]["lines_received"] > 12; });
  const http_reply started = post(port, "/api/record", R"({"record": true})", o);
  ASSERT_EQ(started.status, 200u) << started.body;
  const fs::path dir = fs::weakly_canonical(started.json()["recording"]["dir"].get<std::string>());
  EXPECT_EQ(dir.parent_path(), fs::weakly_canonical(work + "/recordings")) << dir;
  EXPECT_EQ(dir.filename().string().rfind("probe-", 0), 0u) << dir;
  ASSERT_EQ(post(port, "/api/record", R"({"record": false})", o).status, 200u);
  EXPECT_EQ(read_meta(dir.string())["state"], "finished") << dir;
}

// While the view holds the firmware's one control connection, settings --end and scan get no
// greeting: each says that a live view is the likely holder and how to shut the firmware down
// through it, and that way shuts it down.
TEST_F(ClientViewProcess, CommandsHeldOffByTheViewSayHowToShutTheFirmwareDown) {
  launch();
  struct held {
    const char* name;
    std::vector<std::string> args;
  };
  const held cases[] = {{"settings-end", {"settings", "--end"}},
                        {"scan", {"scan", "--sweeps", "1", "--out", work + "/held-off"}}};
  std::vector<pid_t> pids;
  for (const held& c : cases) pids.push_back(spawn_client(c.args, work, c.name));  // both wait at once
  for (size_t k = 0; k < pids.size(); ++k) {
    EXPECT_EQ(wait_client(pids[k], client_timeout_ms), 1) << cases[k].name;
    const std::string err = file_text(work + "/" + cases[k].name + ".err");
    EXPECT_NE(err.find("probe_client: no greeting from 127.0.0.1:7538 within 10 s: the firmware serves one control "
                       "client at a time and another holds it, most likely a live view"),
              std::string::npos)
        << cases[k].name << ": " << err;
    EXPECT_NE(err.find("\"Shut the firmware down\u2026\" or curl -X POST http://127.0.0.1:8080/api/end (on the "
                       "address the view printed)"),
              std::string::npos)
        << cases[k].name << ": " << err;
  }
  EXPECT_EQ(count_of(console(&fw), "RedPitaya settings:"), 1u) << "neither reached the firmware";

  const http_reply ended = post(port, "/api/end", "", {{"Origin", origin()}});
  EXPECT_EQ(ended.status, 200u) << ended.body;
  EXPECT_EQ(wait_exit(&fw, start_timeout_ms), 0) << console(&fw);
  interrupt_view();
}

}  // namespace

