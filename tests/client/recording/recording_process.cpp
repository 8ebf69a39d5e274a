// Whole-process tests of recordings: the real firmware on the simulated board and the real
// probe_client. A directory that holds anything is never written over unasked, links planted in
// it are never followed, lines from a second computer are counted and never kept, and a
// recording's counts are those of its own span and agree with its bmode.dcm however it stops.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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
#include <boost/beast/websocket.hpp>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <nlohmann/json.hpp>

#include "client_support.h"
#include "far_computer.h"
#include "process_harness.h"
#include "tool_process_test.h"
#include "receive/client_sweep.h"
#include "view_http.h"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace net = boost::asio;
using clock_type = std::chrono::steady_clock;

// Emulated 8-bit lines over a narrow sector: about a thousand a second.
const std::vector<std::string> fast_udp = {"--emulated", "--udp", "--bits", "8", "--lines", "12", "--points", "300",
                                           "--angle", "10", "--decimation", "1"};

// bmode.dcm's Number of Frames, read with DCMTK; -1 when it cannot be read.
long dicom_frames(const std::string& path) {
  DcmFileFormat file;
  Sint32 frames = -1;
  if (file.loadFile(path.c_str()).bad() || file.getDataset()->findAndGetSint32(DCM_NumberOfFrames, frames).bad())
    return -1;
  return frames;
}

// Rows of a lines.npy on disk as it grows (its size, whatever its header says).
uint64_t rows_on_disk(const std::string& path, size_t row_bytes) {
  std::error_code e;
  const auto size = fs::file_size(path, e);
  return e || size < 128 ? 0 : (size - 128) / row_bytes;
}

bool wait_for(const std::function<bool()>& done, int timeout_ms = client_timeout_ms) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each row is one of the emulated image's columns, as the firmware makes it (no stranger's frame).
void expect_rows_are_the_firmwares(const std::string& rec, int points) {
  npy_file npy;
  ASSERT_TRUE(read_npy(rec + "/lines.npy", &npy));
  ASSERT_GT(npy.rows, 0u);
  for (uint64_t row = 0; row < npy.rows; ++row) {
    const auto* frame = reinterpret_cast<const uint8_t*>(npy.data.data()) + row * npy.columns;
    for (int j = 0; j < points; j += 29)
      ASSERT_EQ(static_cast<int8_t>(frame[j + 1]), image_value(j, frame[0])) << "row " << row << ", sample " << j;
  }
}

class RecordingProcess : public tool_process_test {
 protected:
  RecordingProcess() : tool_process_test("recording") {}
  void SetUp() override {
    tool_process_test::SetUp();
    write_image_file(work);
  }
  void launch() { ASSERT_NO_FATAL_FAILURE(start_firmware_here()); }
  void launch_view(std::vector<std::string> args) {
    args.insert(args.begin(), {"--record-dir", work + "/page"});
    ASSERT_NO_FATAL_FAILURE(tool_process_test::launch_view(args));
  }
  std::map<std::string, std::string> own() const { return {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}; }
  // Starts the page's scan and waits until `lines` have come.
  void start_page_scan(uint64_t lines) {
    ASSERT_EQ(post(port, "/api/start", "", own()).status, 200u);
    const nlohmann::json s =
        wait_state(port, [lines](const nlohmann::json& st) { return st["run"].is_object() && st["run"]["lines_received"] > lines; },
                   client_timeout_ms);
    ASSERT_GT(s["run"]["lines_received"], lines) << s.dump(2);
  }
  std::string start_page_recording() {
    const http_reply r = post(port, "/api/record", R"({"record": true})", own());
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.json()["recording"]["dir"].get<std::string>();
  }
  // The page's recording ended by `target` (its Stop recording, or the scan's Stop); meta.json once
  // it is finished (bmode.dcm is made on a thread of its own).
  nlohmann::json end_page_recording(const std::string& dir, const std::string& target, const std::string& body) {
    EXPECT_EQ(post(port, target, body, own()).status, 200u);
    return finished_meta(dir);
  }

  nlohmann::json finished_meta(const std::string& dir) {
    nlohmann::json meta;
    EXPECT_TRUE(wait_for([&] {
      meta = nlohmann::json::parse(file_text(dir + "/meta.json"), nullptr, false);
      return meta.is_object() && meta["state"] == "finished" && !meta["bmode_dcm"].contains("being_made");
    }));
    return meta;
  }

};

// scan --out onto a directory that holds a recording refuses before it connects (exit 2, the first
// recording byte for byte as it was); --overwrite replaces it, and says so.
TEST_F(RecordingProcess, ScanOutNeverReplacesARecordingUnasked) {
  launch();
  const std::string rec = work + "/first-image";
  std::vector<std::string> scan = {"scan", "--emulated", "--udp", "--bits", "8", "--lines", "10", "--points", "200",
                                   "--sweeps", "1", "--out", rec};
  const client_run first = run_client(scan, work);
  ASSERT_EQ(first.status, 0) << first.err;
  const auto before = directory_listing(rec);
  ASSERT_TRUE(before.count("bmode.dcm") && before.count("times.npy"));

  const size_t console_before = console(&fw).size();
  const client_run again = run_client(scan, work);
  EXPECT_EQ(again.status, 2) << again.err;
  EXPECT_NE(again.err.find("probe_client: " + rec + " already holds 5 entries (a recording?): give a new or empty "
                           "directory, or --overwrite to replace what it holds"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(directory_listing(rec), before) << "the first recording is as it was";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(console(&fw).find("start add client function", console_before), std::string::npos)
      << "refused before it connected";

  scan.insert(scan.end() - 2, "--overwrite");
  scan[scan.size() - 4] = "2";  // --sweeps 2
  const client_run replaced = run_client(scan, work);
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_NE(replaced.err.find("--overwrite: removed the 5 entries " + rec + " held"), std::string::npos) << replaced.err;
  EXPECT_EQ(read_meta(rec)["sweeps_complete"], 2) << "the new recording";
  EXPECT_EQ(directory_listing(rec).size(), before.size());
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// A directory with links named like every file a recording makes, pointing outside it: the scan
// refuses it, --overwrite removes the links (never what they point to) and writes new files, and
// finish refuses a recording whose lines.npy is a link. Nothing outside changes.
TEST_F(RecordingProcess, LinksNamedLikeARecordingsFilesChangeNothingOutside) {
  launch();
  const std::string outside = work + "/outside", rec = work + "/planted";
  fs::create_directories(outside);
  fs::create_directories(rec);
  const char* names[] = {"lines.npy",  "times.npy",       "meta.json",       ".meta.json.part", ".meta.json.room",
                         "bmode.png",  ".bmode.png.part", "bmode.dcm",       ".bmode.dcm.part", ".bmode.dcm.frames.part"};
  for (const char* name : names) {
    std::ofstream(outside + "/" + name) << "another user's " << name;
    fs::create_symlink(outside + "/" + name, rec + "/" + name);
  }
  const auto outside_before = directory_listing(outside);
  const std::vector<std::string> scan = {"scan", "--emulated", "--udp", "--bits", "8", "--lines", "10",
                                         "--points", "200", "--sweeps", "1", "--out", rec};
  const client_run refused = run_client(scan, work);
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(directory_listing(outside), outside_before);

  std::vector<std::string> overwrite = scan;
  overwrite.push_back("--overwrite");
  const client_run written = run_client(overwrite, work);
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(directory_listing(outside), outside_before) << "nothing outside the directory changed";
  for (const auto& e : fs::directory_iterator(rec))
    EXPECT_TRUE(e.is_regular_file() && !e.is_symlink()) << e.path() << " is a new file of the recording";
  EXPECT_EQ(read_meta(rec)["state"], "finished");

  // A recording cut off, whose lines.npy someone made a link: finish reads nothing through it.
  nlohmann::json meta = read_meta(rec);
  meta["state"] = "recording";
  std::ofstream(rec + "/meta.json") << meta.dump();
  fs::remove(rec + "/lines.npy");
  fs::create_symlink(outside + "/lines.npy", rec + "/lines.npy");
  const auto rec_before = directory_listing(rec);
  const client_run finish = run_client({"finish", rec}, work);
  EXPECT_EQ(finish.status, 1) << finish.err;
  EXPECT_NE(finish.err.find(rec + "/lines.npy: it is a symbolic link"), std::string::npos) << finish.err;
  EXPECT_EQ(directory_listing(rec), rec_before);
  EXPECT_EQ(directory_listing(outside), outside_before);

  // --out naming a link to a directory is refused too: the recording is not written through it.
  fs::create_symlink(outside, work + "/link-to-outside");
  const client_run through = run_client({"scan", "--sweeps", "1", "--out", work + "/link-to-outside"}, work);
  EXPECT_EQ(through.status, 2) << through.err;
  EXPECT_NE(through.err.find("is a symbolic link"), std::string::npos) << through.err;
  EXPECT_EQ(directory_listing(outside), outside_before);
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// Line records that reached the page's WebSocket, counted on a thread of their own.
struct page_watcher {
  std::atomic<uint64_t> lines{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  void watch(uint16_t port) {
    thread = std::thread([this, port] {
      net::io_context ioc;
      beast::websocket::stream<beast::tcp_stream> ws(ioc);
      beast::get_lowest_layer(ws).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
      const std::string origin = "http://127.0.0.1:" + std::to_string(port);
      ws.set_option(beast::websocket::stream_base::decorator(
          [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
      ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
      while (!stop) {
        beast::flat_buffer buffer;
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(1));
        beast::error_code e;
        ws.read(buffer, e);
        if (e == beast::error::timeout) continue;
        if (e) return;
        if (ws.got_text()) continue;
        const auto* b = static_cast<const uint8_t*>(buffer.data().data());
        size_t at = 0;
        while (at + 24 <= buffer.size()) {
          const uint8_t kind = b[at];
          uint32_t n = 0;
          std::memcpy(&n, b + at + 12, 4);
          if (kind == 1) ++lines;
          const size_t payload = kind == 1 || kind == 3 ? 2 * n : kind == 4 ? (n * b[at + 1] + 1) / 2 * 2 : 0;
          at += 24 + payload;
        }
      }
    });
  }
  ~page_watcher() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// 200 line frames forged by a second computer (its own network namespace, over a veth pair) while
// the page records a UDP scan: each is counted as foreign, said once, and none reaches lines.npy,
// bmode.dcm or the page; the losses are the true ones (none).
TEST_F(RecordingProcess, LinesFromASecondComputerAreCountedAndNeverKept) {
  far_computer far;
  if (const std::string why = make_far_computer(&far); !why.empty()) GTEST_SKIP() << "no second computer: " << why;
  launch();
  launch_view(fast_udp);
  page_watcher page;
  page.watch(port);
  ASSERT_NO_FATAL_FAILURE(start_page_scan(50));
  const std::string rec = start_page_recording();
  const size_t console_at = console(&fw).size();

  const int forger = far_socket(&far, SOCK_DGRAM);
  ASSERT_GE(forger, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7539);
  inet_pton(AF_INET, far.near_address.c_str(), &to.sin_addr);
  // Frames of the right size and line numbers in the sweep's order: only their sender gives them away.
  std::vector<uint8_t> forged(301, 77);
  for (int k = 0; k < 200; ++k) {
    forged[0] = static_cast<uint8_t>(sequence_line(static_cast<uint64_t>(k), 12));
    ASSERT_EQ(sendto(forger, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 301);
    std::this_thread::sleep_for(std::chrono::microseconds(1500));
  }
  close(forger);
  const nlohmann::json seen = wait_state(port, [](const nlohmann::json& s) { return s["ports"]["7539"]["foreign"] == 200; });
  EXPECT_EQ(seen["ports"]["7539"]["foreign"], 200) << seen["ports"].dump();
  EXPECT_EQ(seen["ports"]["7540"]["foreign"], 0);
  EXPECT_EQ(seen["ports"]["7539"]["lost"], 0);
  EXPECT_EQ(seen["ports"]["7539"]["out_of_order"], 0);

  const nlohmann::json meta = end_page_recording(rec, "/api/stop", "");
  ASSERT_NO_FATAL_FAILURE(expect_rows_are_the_firmwares(rec, 300));
  EXPECT_EQ(meta["ports"]["7539"]["foreign"], 200) << meta["ports"].dump();
  EXPECT_EQ(meta["ports"]["7539"]["lost"], 0);
  EXPECT_EQ(meta["ports"]["7540"]["lost"], 0);
  EXPECT_EQ(dicom_frames(rec + "/bmode.dcm"), meta["sweeps_complete"].get<long>());
  const std::string err = file_text(work + "/view.err");
  EXPECT_EQ(count_of(err, "not from the firmware at 127.0.0.1"), 1u) << err;
  EXPECT_NE(err.find("port 7539: line frames from " + far.far_address), std::string::npos) << err;

  // The page drew what the firmware sent, and nothing more.
  const nlohmann::json idle = wait_state(port, [](const nlohmann::json& s) { return s["scan"] == "idle"; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t sent = count_of(console(&fw).substr(console_at), ", udp, 8 bits");
  EXPECT_LE(page.lines.load(), count_of(console(&fw), ", udp, 8 bits")) << "the page got no stranger's line";
  EXPECT_GT(sent, 200u);
  interrupt_view();
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// Over TCP a stranger's connection to the line ports, before the firmware's and during the scan,
// is closed and counted; the firmware's is taken all the same and its lines kept.
TEST_F(RecordingProcess, AStrangersLineConnectionIsClosedAndTheFirmwaresTaken) {
  far_computer far;
  if (const std::string why = make_far_computer(&far); !why.empty()) GTEST_SKIP() << "no second computer: " << why;
  // The board opens slowly: the firmware connects to the line ports a second after the start.
  ASSERT_TRUE(start_firmware(&fw, work, {"RP_SIM_STALL=rp_Init:1500"})) << console(&fw);
  launch_view({"--emulated", "--tcp", "--bits", "8", "--lines", "12", "--points", "300", "--angle", "10"});
  ASSERT_EQ(post(port, "/api/start", "", own()).status, 200u);
  const auto connect_from_far = [&](uint16_t line_port) {
    const int fd = far_socket(&far, SOCK_STREAM);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(line_port);
    inet_pton(AF_INET, far.near_address.c_str(), &to.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    const bool closed = wait_for([fd] {
      char byte;
      return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }, reply_timeout_ms);
    EXPECT_TRUE(closed) << "the tool closes a stranger's line connection";
    close(fd);
  };
  connect_from_far(7539);
  connect_from_far(7540);
  const nlohmann::json scanning = wait_state(
      port, [](const nlohmann::json& s) { return s["run"].is_object() && s["run"]["lines_received"] > 100; },
      client_timeout_ms);
  ASSERT_GT(scanning["run"]["lines_received"], 100) << "the firmware's connection was taken after the stranger's";
  connect_from_far(7539);
  const nlohmann::json s = wait_state(port, [](const nlohmann::json& st) { return st["ports"]["7539"]["foreign"] == 2; });
  EXPECT_EQ(s["ports"]["7539"]["foreign"], 2) << s["ports"].dump();
  EXPECT_EQ(s["ports"]["7540"]["foreign"], 1);
  EXPECT_EQ(s["ports"]["7539"]["lost"], 0);
  const std::string err = file_text(work + "/view.err");
  EXPECT_EQ(count_of(err, ": a connection from " + far.far_address + ", not from the firmware"), 2u) << err;
  interrupt_view();
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// A recording the page starts mid-run, after lines were lost, counts only the losses of its own
// span, port by port, and its sweeps from its own first place on.
TEST_F(RecordingProcess, APageRecordingCountsItsOwnSpan) {
  launch();
  // Arrivals 40, 41 (7539) and 45 (7540) are lost before the recording; 2500, 2501 and 2600 in it.
  launch_view({"--emulated", "--udp", "--bits", "8", "--lines", "12", "--points", "300", "--angle", "10",
               "--drop-datagram", "7539:40", "--drop-datagram", "7539:41", "--drop-datagram", "7540:45",
               "--drop-datagram", "7539:2500", "--drop-datagram", "7539:2501", "--drop-datagram", "7540:2600"});
  ASSERT_NO_FATAL_FAILURE(start_page_scan(300));
  const nlohmann::json before = state(port);
  ASSERT_LT(before["run"]["lines_received"], 2000) << "the recording must begin well before the later losses";
  ASSERT_EQ(before["ports"]["7539"]["lost"], 2);
  const std::string rec = start_page_recording();
  const nlohmann::json later = wait_state(
      port, [](const nlohmann::json& s) { return s["run"]["lines_received"] > 2800; }, client_timeout_ms);
  const nlohmann::json meta = end_page_recording(rec, "/api/record", R"({"record": false})");
  EXPECT_EQ(meta["ports"]["7539"]["lost"], 2) << meta["ports"].dump();
  EXPECT_EQ(meta["ports"]["7539"]["dropped_on_request"], 2);
  EXPECT_EQ(meta["ports"]["7540"]["lost"], 1);
  EXPECT_EQ(meta["ports"]["7540"]["dropped_on_request"], 1);
  const uint64_t first = meta["first_place"], rows = meta["lines_received"];
  EXPECT_EQ(meta["ports"]["7539"]["received"], rows);
  // Its whole sweeps: from the first sweep that begins at or after its first place, to the last it passed.
  const uint64_t passed = first + rows + 2;
  EXPECT_EQ(meta["sweeps_complete"], passed / 12 - (first + 11) / 12);
  EXPECT_EQ(dicom_frames(rec + "/bmode.dcm"), meta["sweeps_complete"].get<long>());
  interrupt_view();
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// However a recording stops (scan --seconds, Ctrl-C, the page's Stop), the frames that arrive
// between the stop request and the teardown are counted, not kept, and no sweep of theirs is
// counted: meta.json's sweeps agree with bmode.dcm's frames. The tool is held (SIGSTOP) while the
// firmware goes on sending, so that many frames wait in its socket when it stops.
TEST_F(RecordingProcess, EveryWayToStopKeepsTheSweepCountsAndTheCineTogether) {
  launch();
  struct stop_case {
    const char* name;
    std::vector<std::string> extra;
  };
  const stop_case cases[] = {{"seconds", {"--seconds", "1"}}, {"interrupt", {"--seconds", "600"}}};
  for (const stop_case& c : cases) {
    const std::string rec = work + "/" + c.name;
    std::vector<std::string> args = {"scan"};
    args.insert(args.end(), fast_udp.begin(), fast_udp.end());
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {"--out", rec});
    const pid_t scan = spawn_client(args, work, c.name);
    ASSERT_TRUE(wait_for([&] { return rows_on_disk(rec + "/lines.npy", 301) > 0; })) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    kill(scan, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    if (std::string(c.name) == "interrupt") kill(scan, SIGINT);
    kill(scan, SIGCONT);
    EXPECT_EQ(wait_client(scan, client_timeout_ms), 0) << file_text(work + "/" + c.name + ".err");
    const nlohmann::json meta = read_meta(rec);
    EXPECT_EQ(meta["stopped_by"], c.name);
    EXPECT_GE(meta["lines_after_stop"], 12) << c.name << ": a sweep's worth came after the stop";
    EXPECT_EQ(dicom_frames(rec + "/bmode.dcm"), meta["sweeps_complete"].get<long>()) << c.name;
  }

  launch_view(fast_udp);
  // The tool's threads go on in the kernel's order once it is let go: on a loaded machine its
  // receiver may take the waiting frames before the Stop is read. A few tries, then, for a stop that
  // meets frames after it; every one of them keeps its counts and its cine together.
  nlohmann::json meta;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    wait_state(port, [](const nlohmann::json& s) { return s["scan"] == "idle"; });
    ASSERT_NO_FATAL_FAILURE(start_page_scan(50));
    const std::string rec = start_page_recording();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(view, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The Stop waits in the tool's socket with the frames: it is read with them. Written before the
    // tool goes on (the kernel takes the connection and the bytes for the held process).
    const int stop = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stop, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    const std::string origin = "127.0.0.1:" + std::to_string(port);
    const std::string request = "POST /api/stop HTTP/1.1\r\nHost: " + origin + "\r\nOrigin: http://" + origin +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(write(stop, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    kill(view, SIGCONT);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = read(stop, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    close(stop);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    meta = finished_meta(rec);
    EXPECT_EQ(meta["stopped_by"], "scan stopped");
    EXPECT_EQ(dicom_frames(rec + "/bmode.dcm"), meta["sweeps_complete"].get<long>()) << "the page's stop, try " << attempt;
    if (meta["lines_after_stop"] >= 12) break;
  }
  EXPECT_GE(meta["lines_after_stop"], 12) << "no stop of the page's met a sweep's worth of frames after it";
  interrupt_view();
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

}  // namespace
