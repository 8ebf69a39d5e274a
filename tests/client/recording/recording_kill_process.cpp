// Recordings that nothing loses, under the worst luck: SIGKILL at many moments of real recordings
// (scan and the page's Record, TCP and UDP, 8 and 16 bits, right after a sweep ends and between),
// each time read back by numpy and finished by `probe_client finish`; and two live views that
// press Record together, again and again, into one directory. The real firmware and tool; each
// lane of kills has a network namespace of its own, so that lanes run side by side.

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <nlohmann/json.hpp>

#include "client_support.h"
#include "far_computer.h"
#include "process_harness.h"
#include "receive/client_sweep.h"
#include "scan_support.h"
#include "view_http.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr char python[] = "/usr/bin/python3";
constexpr char dciodvfy[] = "/usr/bin/dciodvfy";
constexpr int lines = 12, points = 300;

bool installed(const char* path) { return access(path, X_OK) == 0; }

// This thread into a network namespace of its own, with only a loopback: what it starts lives there.
std::string own_network_for_this_thread() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (needs root)";
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP), ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) close(fd);
  return up ? "" : "cannot bring the namespace's loopback up";
}

uint64_t rows_on_disk(const std::string& path, size_t row_bytes) {
  std::error_code e;
  const auto size = fs::file_size(path, e);
  return e || size < 128 ? 0 : (size - 128) / row_bytes;
}

// What one kill left, and what it must hold.
struct killed {
  std::string dir;
  std::string what;     // "scan, UDP, 8 bits, 2 sweeps and 0 lines in"
  size_t row_bytes = 0;
  uint64_t seen = 0;    // rows on disk just before the kill
};

struct lane {
  bool tcp;
  int bits;
};

// The settings of a lane, as options.
std::vector<std::string> lane_options(const lane& l) {
  return {"--emulated", l.tcp ? "--tcp" : "--udp", "--bits", std::to_string(l.bits), "--lines", std::to_string(lines),
          "--points", std::to_string(points), "--angle", "10", "--decimation", "1"};
}

// Waits (polling the file's size closely) until lines.npy holds `rows` rows, then kills `pid`;
// the rows seen just before.
uint64_t kill_at(pid_t pid, const std::string& npy, size_t row_bytes, uint64_t rows) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(client_timeout_ms);
  uint64_t seen = 0;
  while ((seen = rows_on_disk(npy, row_bytes)) < rows && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  kill(pid, SIGKILL);
  wait_client(pid, client_timeout_ms);
  return seen;
}

// The scan a killed tool left running, stopped, so that the next one starts afresh.
void stop_left_scan(firmware_process* fw) {
  int control = -1;
  ASSERT_NO_FATAL_FAILURE(connect_greeted(&control));
  stop_scan(fw, control, console(fw).size());
  close(control);
}

// One lane: its own network, firmware and kills, one after another.
void run_lane(const lane& l, const std::string& work, int scans, int pages, std::vector<killed>* out,
              std::mutex* out_lock) {
  const std::string why = own_network_for_this_thread();
  ASSERT_EQ(why, "");
  const std::string name = std::string(l.tcp ? "tcp" : "udp") + std::to_string(l.bits);
  const std::string dir = work + "/" + name;
  fs::create_directories(dir);
  write_image_file(dir);
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw, dir)) << console(&fw);
  const size_t row_bytes = static_cast<size_t>(points + 1) * (l.bits == 16 ? 2 : 1);
  const auto keep = [&](killed k) {
    const std::lock_guard<std::mutex> hold(*out_lock);
    out->push_back(std::move(k));
  };
  // Kills spread over the first sweeps: at a sweep's end (offset 0), one line past it, and between.
  const uint64_t offsets[] = {0, 1, lines / 2, lines - 1};
  for (int k = 0; k < scans; ++k) {
    const std::string rec = dir + "/scan-" + std::to_string(k);
    std::vector<std::string> args = {"scan"};
    const auto options = lane_options(l);
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--seconds", "600", "--out", rec});
    const pid_t tool = spawn_client(args, dir, "scan-" + std::to_string(k));
    const uint64_t target = static_cast<uint64_t>(lines) * (1 + k % 3) + offsets[k % 4];
    const uint64_t seen = kill_at(tool, rec + "/lines.npy", row_bytes, target);
    keep({rec, "scan, " + name + ", " + std::to_string(target) + " rows", row_bytes, seen});
    ASSERT_NO_FATAL_FAILURE(stop_left_scan(&fw));
  }
  for (int k = 0; k < pages; ++k) {
    uint16_t port = 0;
    std::vector<std::string> args = {"--record-dir", dir + "/page"};
    const auto options = lane_options(l);
    args.insert(args.end(), options.begin(), options.end());
    const pid_t view = start_view(args, dir, "view-" + std::to_string(k), &port);
    ASSERT_GT(view, 0) << file_text(dir + "/view-" + std::to_string(k) + ".err");
    ASSERT_EQ(post(port, "/api/start", "").status, 200u);
    wait_state(port, [](const nlohmann::json& s) { return s["run"].is_object() && s["run"]["lines_received"] > 5; },
               client_timeout_ms);
    const http_reply r = post(port, "/api/record", R"({"record": true})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string rec = r.json()["recording"]["dir"];
    // The page's recording begins mid-sweep: its sweeps end where the run's do.
    const uint64_t first = read_meta(rec)["first_place"];
    const uint64_t to_end = (lines - first % lines) % lines;
    const uint64_t target = to_end + static_cast<uint64_t>(lines) * (1 + k % 2) + offsets[(k + 1) % 4];
    const uint64_t seen = kill_at(view, rec + "/lines.npy", row_bytes, target);
    keep({rec, "the page's Record, " + name + ", " + std::to_string(target) + " rows", row_bytes, seen});
    ASSERT_NO_FATAL_FAILURE(stop_left_scan(&fw));
  }
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// The least rows lines.npy's header must count: every row up to the last sweep completed before
// the last row seen on disk (the tool brings the header up to a sweep's end before the next row).
uint64_t rows_owed(const std::string& rec, const killed& k) {
  npy_file npy;
  if (!read_npy(rec + "/lines.npy", &npy)) return 0;
  const nlohmann::json meta = read_meta(rec);
  line_tracker tracker = tracker_create(lines);
  tracker.next = meta["first_place"];
  uint64_t passed = tracker.next, owed = 0;
  const uint64_t whole = npy.data.size() / k.row_bytes;
  for (uint64_t row = 0; row + 1 < std::min(k.seen, whole); ++row) {
    const auto* frame = reinterpret_cast<const uint8_t*>(npy.data.data()) + row * k.row_bytes;
    const int line = k.row_bytes == static_cast<size_t>(points + 1) ? frame[0] : frame[0] | (frame[1] << 8);
    const uint64_t place = tracker_receive(&tracker, line);
    if (place == no_place) continue;
    const uint64_t before = passed / lines;
    passed = std::max(passed, place + 1);
    if (passed / lines > before) owed = row + 1;
  }
  return owed;
}

// bmode.dcm's last frame, and whether it is bmode.png's sector pixel for pixel.
bool last_frame_is_the_png(const std::string& rec, std::string* why) {
  DcmFileFormat file;
  if (file.loadFile((rec + "/bmode.dcm").c_str()).bad()) return *why = "bmode.dcm does not load", false;
  DcmDataset* ds = file.getDataset();
  Sint32 frames = 0;
  Uint16 rows = 0, columns = 0;
  const Uint8* pixels = nullptr;
  unsigned long count = 0;
  ds->findAndGetSint32(DCM_NumberOfFrames, frames);
  ds->findAndGetUint16(DCM_Rows, rows);
  ds->findAndGetUint16(DCM_Columns, columns);
  if (ds->findAndGetUint8Array(DCM_PixelData, pixels, &count).bad() || frames < 1) return *why = "no frames", false;
  png_grey png;
  if (!read_png_sector(rec, &png)) return *why = "no bmode.png, or no sector in it", false;
  const size_t frame_bytes = size_t{rows} * columns;
  if (png.pixels.size() != frame_bytes || count < frame_bytes * frames) return *why = "sizes differ", false;
  if (!std::equal(png.pixels.begin(), png.pixels.end(), pixels + (frames - 1) * frame_bytes))
    return *why = "the last frame is not bmode.png's sector", false;
  return true;
}

// numpy's own reading of every killed recording, in one run of Debian's python3: its lines.npy
// and times.npy rows and whether meta.json is JSON, per directory.
std::map<std::string, nlohmann::json> read_with_numpy(const std::vector<killed>& all, const std::string& work) {
  const std::string script = work + "/read.py", out = work + "/read.json";
  std::ofstream(script) << R"(import json, sys, numpy
result = {}
for d in sys.argv[2:]:
    r = {}
    try:
        r["lines"] = int(numpy.load(d + "/lines.npy").shape[0])
        r["times"] = int(numpy.load(d + "/times.npy").shape[0])
        with open(d + "/meta.json") as f:
            r["state"] = json.load(f)["state"]
    except Exception as e:
        r["error"] = repr(e)
    result[d] = r
json.dump(result, open(sys.argv[1], "w"))
)";
  std::string command = std::string(python) + " " + script + " " + out;
  for (const killed& k : all) command += " " + k.dir;
  if (std::system((command + " > " + work + "/read.txt 2>&1").c_str()) != 0) return {};
  std::map<std::string, nlohmann::json> found;
  const nlohmann::json result = nlohmann::json::parse(file_text(out), nullptr, false);
  if (!result.is_object()) return {};
  for (const auto& [dir, r] : result.items()) found[dir] = r;
  return found;
}

class RecordingKillProcess : public testing::Test {
 protected:
  void SetUp() override {
    work = fresh_directory("kill");
    ASSERT_FALSE(work.empty());
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(work);
  }
  std::string work;
};

// SIGKILL at 44 moments: each time numpy reads lines.npy with at least the rows of the last
// sweep completed before the kill and at most those written, times.npy with a time for each of
// them, meta.json as JSON that says it was recording; `finish` then makes a recording whose
// bmode.dcm passes dciodvfy and whose last frame is bmode.png's sector.
TEST_F(RecordingKillProcess, ASigkillAtAnyMomentLeavesARecordingThatFinishes) {
  if (!installed(python) || std::system((std::string(python) + " -c 'import numpy' 2>/dev/null").c_str()) != 0)
    SKIP_WITHOUT_TOOL("Debian's python3 with python3-numpy is missing");
  if (!installed(dciodvfy)) SKIP_WITHOUT_TOOL(dciodvfy + std::string(" is missing (Debian's dicom3tools)"));
  const lane lanes[] = {{true, 8}, {true, 16}, {false, 8}, {false, 16}};
  std::vector<killed> all;
  std::mutex lock;
  std::vector<std::thread> threads;
  for (const lane& l : lanes) threads.emplace_back([&, l] { run_lane(l, work, 8, 3, &all, &lock); });
  for (auto& t : threads) t.join();
  ASSERT_GE(all.size(), 40u);

  const auto numpy = read_with_numpy(all, work);
  ASSERT_EQ(numpy.size(), all.size()) << file_text(work + "/read.txt");
  for (const killed& k : all) {
    SCOPED_TRACE(k.what + " (" + k.dir + ")");
    const nlohmann::json& r = numpy.at(k.dir);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    const uint64_t whole = rows_on_disk(k.dir + "/lines.npy", k.row_bytes), owed = rows_owed(k.dir, k);
    std::printf("%-40s seen %3llu rows, on disk %3llu, numpy %3llu, owed %3llu\n", k.what.c_str(),
                static_cast<unsigned long long>(k.seen), static_cast<unsigned long long>(whole),
                static_cast<unsigned long long>(r["lines"].get<uint64_t>()), static_cast<unsigned long long>(owed));
    EXPECT_GE(r["lines"].get<uint64_t>(), owed) << "rows up to the last sweep completed";
    EXPECT_LE(r["lines"].get<uint64_t>(), whole) << "no row that is not on disk";
    EXPECT_GE(r["times"].get<uint64_t>(), r["lines"].get<uint64_t>()) << "a time for each row";
    EXPECT_EQ(r["state"], "recording");

    const client_run finish = run_client({"finish", k.dir}, work);
    ASSERT_EQ(finish.status, 0) << finish.err;
    EXPECT_NE(finish.out.find("Finished " + k.dir + ": kept " + std::to_string(whole)), std::string::npos) << finish.out;
    const nlohmann::json meta = read_meta(k.dir);
    EXPECT_EQ(meta["state"], "finished");
    EXPECT_EQ(meta["lines_received"], whole);
    if (meta["bmode_dcm"].is_null()) continue;  // killed before a single line: nothing to draw
    std::string why;
    EXPECT_TRUE(last_frame_is_the_png(k.dir, &why)) << why;
    const std::string report = k.dir + "/dciodvfy.txt";
    std::system((std::string(dciodvfy) + " " + k.dir + "/bmode.dcm > " + report + " 2>&1").c_str());
    EXPECT_EQ(file_text(report).find("Error"), std::string::npos) << file_text(report);
  }
}

// Two live views with one --record-dir (each on a firmware of its own) press Record together 25
// times: 50 directories, each a whole recording of one view's scan.
TEST_F(RecordingKillProcess, TwoViewsRecordingTogetherNeverShareADirectory) {
  far_computer far;
  if (const std::string why = make_far_computer(&far); !why.empty()) GTEST_SKIP() << "no second computer: " << why;
  write_image_file(work);
  const std::string recordings = work + "/recordings";
  // The views differ in their lines per sweep, so that each recording tells whose it is.
  struct side {
    int lines;
    firmware_process fw;
    pid_t view = -1;
    uint16_t port = 0;
  } sides[2];
  sides[0].lines = 12;
  sides[1].lines = 16;
  const auto bring_up = [&](side* s, const std::string& name) {
    ASSERT_TRUE(start_firmware(&s->fw, work)) << console(&s->fw);
    s->view = start_view({"--record-dir", recordings, "--emulated", "--udp", "--bits", "8", "--lines",
                          std::to_string(s->lines), "--points", "100", "--angle", "20"},
                         work, name, &s->port);
    ASSERT_GT(s->view, 0) << file_text(work + "/" + name + ".err");
    ASSERT_EQ(post(s->port, "/api/start", "").status, 200u);
    wait_state(s->port, [](const nlohmann::json& st) { return st["run"].is_object() && st["run"]["lines_received"] > 5; },
               client_timeout_ms);
  };
  ASSERT_NO_FATAL_FAILURE(bring_up(&sides[0], "near"));
  bool far_up = false;
  ASSERT_TRUE(in_far_computer(&far, [&] {
    bring_up(&sides[1], "far");
    far_up = !testing::Test::HasFatalFailure();
  }));
  ASSERT_TRUE(far_up);

  constexpr int rounds = 25;
  std::barrier together(2);
  std::vector<std::string> made[2];
  const auto press = [&](int k) {
    side& s = sides[k];
    for (int round = 0; round < rounds; ++round) {
      together.arrive_and_wait();
      const http_reply on = post(s.port, "/api/record", R"({"record": true})");
      if (on.status == 200) made[k].push_back(on.json()["recording"]["dir"]);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      post(s.port, "/api/record", R"({"record": false})");
    }
  };
  std::thread far_presses([&] { in_far_computer(&far, [&] { press(1); }); });
  press(0);
  far_presses.join();
  ASSERT_EQ(made[0].size(), static_cast<size_t>(rounds));
  ASSERT_EQ(made[1].size(), static_cast<size_t>(rounds));
  // The last recordings' bmode.dcm is made on each view's own thread: Ctrl-C waits for it.
  for (int k = 0; k < 2; ++k) {
    const auto stop = [&] {
      kill(sides[k].view, SIGINT);
      EXPECT_EQ(wait_client(sides[k].view, client_timeout_ms), 0);
      EXPECT_EQ(shutdown_firmware(&sides[k].fw), 0);
    };
    if (k == 0) stop();
    else in_far_computer(&far, stop);
  }

  std::set<std::string> dirs;
  for (const auto& e : fs::directory_iterator(recordings)) dirs.insert(e.path().string());
  EXPECT_EQ(dirs.size(), 2u * rounds) << "each press a directory of its own";
  size_t shared_second = 0;
  for (int k = 0; k < 2; ++k) {
    for (const std::string& dir : made[k]) {
      SCOPED_TRACE(dir);
      shared_second += dir.size() > recordings.size() + 26;  // probe-<time>-2 ...: the name was taken
      const nlohmann::json meta = read_meta(dir);
      EXPECT_EQ(meta["state"], "finished");
      EXPECT_EQ(meta["settings"]["lines_per_image"], sides[k].lines) << "the recording of the view that made it";
      npy_file npy, times;
      ASSERT_TRUE(read_npy(dir + "/lines.npy", &npy));
      ASSERT_TRUE(read_npy(dir + "/times.npy", &times));
      EXPECT_EQ(npy.data.size(), npy.rows * npy.columns) << "its header counts what it holds";
      EXPECT_EQ(npy.rows, meta["lines_received"].get<uint64_t>());
      EXPECT_EQ(times.rows, npy.rows);
      EXPECT_EQ(npy.columns, 101u);
      // One scan's rows, in its sweep order from the recording's first place.
      uint64_t place = meta["first_place"];
      for (uint64_t row = 0; row < npy.rows; ++row, ++place)
        ASSERT_EQ(static_cast<uint8_t>(npy.data[row * npy.columns]), sequence_line(place, sides[k].lines)) << "row " << row;
    }
  }
  EXPECT_GT(shared_second, 0u) << "the views pressed Record in the same second at least once";
}

}  // namespace
