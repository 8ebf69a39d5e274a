// `probe_client view --replay` as a person uses it, with no firmware: the real tool against
// recordings written by the recording sink. What cannot be replayed ends it with status 1 and
// the reason, before it serves anything; a recording a kill cut short plays every whole row it
// holds, its losses as they were; a snapshot at the end is the recording's bmode.png; the page
// may choose only the recordings of its directory; the probe's controls act on the replay or say
// why not; a cut being written survives a kill at any moment.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client_support.h"
#include "process_harness.h"
#include "replay_fixtures.h"
#include "sinks/recording/npy.h"
#include "sinks/recording/recording_reader.h"
#include "view_http.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

class ReplayProcess : public testing::Test {
 protected:
  void SetUp() override {
    work = fresh_directory("replay-process");
    ASSERT_FALSE(work.empty());
  }
  void TearDown() override {
    end_view(SIGKILL);
    if (!HasFailure()) fs::remove_all(work);
  }
  void record(const std::string& name, const sent_frames& s, const run_info& info = replay_test_run()) {
    std::string error;
    ASSERT_TRUE(write_test_recording(work + "/" + name, info, s, &error)) << error;
  }
  // `view --replay DIR --record-dir WORK`; the port it serves.
  void replay(const std::string& dir, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"view", "--listen", "127.0.0.1:0", "--replay", dir, "--record-dir", work};
    args.insert(args.end(), more.begin(), more.end());
    fs::remove(work + "/view.err");
    view = spawn_client(args, work, "view");
    port = wait_open_port(work + "/view.err", "http://127.0.0.1:", "replaying", start_timeout_ms);
    ASSERT_NE(port, 0) << file_text(work + "/view.err");
  }
  int end_view(int signal = SIGINT) {
    if (view <= 0) return 0;
    kill(view, signal);
    const int status = wait_client(view, client_timeout_ms);
    view = -1;
    return status;
  }
  nlohmann::json played_to_the_end() {
    EXPECT_EQ(post(port, "/api/replay", R"({"speed": "max", "play": true})").status, 200u);
    return wait_state(port, [](const nlohmann::json& s) { return s["replay"]["ended"] == true; });
  }

  std::string work;
  pid_t view = -1;
  uint16_t port = 0;
};

// What cannot be replayed: status 1, the reason, and nothing served; setting options beside
// --replay are a usage error.
TEST_F(ReplayProcess, WhatCannotBeReplayedEndsTheViewWithTheReason) {
  ASSERT_NO_FATAL_FAILURE(record("good", frames_of(0, 60)));
  const auto edit = [&](const std::string& name, const std::function<void(const std::string&)>& change) {
    fs::copy(work + "/good", work + "/" + name, fs::copy_options::recursive);
    change(work + "/" + name);
    return work + "/" + name;
  };
  const auto meta = [](const std::string& dir, const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json m = read_meta(dir);
    change(m);
    std::ofstream(dir + "/meta.json", std::ios::trunc) << m.dump();
  };
  fs::create_directories(work + "/empty");
  const struct {
    std::string dir;
    const char* says;
  } cases[] = {
      {work + "/none", "does not exist"},
      {work + "/empty", "meta.json: it is missing"},
      {edit("older",
            [&](const std::string& d) {
              fs::remove(d + "/times.npy");
              meta(d, [](nlohmann::json& m) { m.erase("state"); });
            }),
       "made by an older probe_client"},
      {edit("huge", [&](const std::string& d) { meta(d, [](nlohmann::json& m) { m["first_place"] = 1ull << 62; }); }),
       "beyond the sweeps a run numbers"},
      {edit("wrong-type",
            [&](const std::string& d) { meta(d, [](nlohmann::json& m) { m["settings"]["raw"]["number_of_bit"] = true; }); }),
       "settings.raw.number_of_bit is true"},
      {edit("no-settings", [&](const std::string& d) { meta(d, [](nlohmann::json& m) { m.erase("settings"); }); }),
       "settings is missing"},
      {edit("truncated", [](const std::string& d) { fs::resize_file(d + "/lines.npy", fs::file_size(d + "/lines.npy") / 2); }),
       "it was cut short after it was written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const client_run r = run_client({"view", "--listen", "127.0.0.1:0", "--replay", c.dir}, work);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("probe_client: cannot replay " + c.dir + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("open http"), std::string::npos) << "nothing is served: " << r.err;
  }
  const client_run usage = run_client({"view", "--replay", work + "/good", "--lines", "32"}, work);
  EXPECT_EQ(usage.status, 2) << usage.err;
  EXPECT_NE(usage.err.find("give no setting options with it"), std::string::npos) << usage.err;
}

// A recording a kill left (its state "recording", lines.npy's header behind the rows, a row torn
// at the end, times.npy behind too) plays every whole row, the rows without a time at the mean
// pace, and its losses are what they were.
TEST_F(ReplayProcess, AnInterruptedRecordingPlaysToItsLastWholeRow) {
  const run_info info = replay_test_run();
  // 30 and 31 lost, 52 late: 78 rows.
  ASSERT_NO_FATAL_FAILURE(record("cut-off", frames_of(0, 80, {30, 31}, {{52, 2}}), info));
  const std::string dir = work + "/cut-off";
  {
    nlohmann::json m = read_meta(dir);
    m["state"] = "recording";
    m["stopped_by"] = nullptr;
    std::ofstream(dir + "/meta.json", std::ios::trunc) << m.dump();
    // The header counts 60 rows, the file holds 78 and half of another.
    const int lines = open((dir + "/lines.npy").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(lines, 0);
    const std::vector<uint8_t> torn(info.frame_size / 2, 1);
    ASSERT_EQ(write(lines, torn.data(), torn.size()), static_cast<ssize_t>(torn.size()));
    close(lines);
    const std::string header = npy_header(npy_type::int16, 60, info.points + 1u);
    const int again = open((dir + "/lines.npy").c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(again, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
    close(again);
    // times.npy holds 66 rows' times (its header says 60).
    fs::resize_file(dir + "/times.npy", npy_header_size + 66 * 8);
  }
  ASSERT_NO_FATAL_FAILURE(replay(dir));
  const nlohmann::json opened = state(port);
  EXPECT_EQ(opened["replay"]["state"], "recording");
  EXPECT_EQ(opened["replay"]["rows"], 78);
  const nlohmann::json s = played_to_the_end();
  ASSERT_EQ(s["replay"]["ended"], true) << s.dump(2);
  EXPECT_EQ(s["run"]["lines_received"], 78) << "every whole row, the torn one not";
  EXPECT_EQ(s["ports"]["7539"]["lost"], 2);
  EXPECT_EQ(s["ports"]["7539"]["out_of_order"], 1);
  EXPECT_NEAR(s["replay"]["duration_s"].get<double>(), 77 * replay_test_period_s, 1e-6) << "the untimed rows at the mean pace";
  const std::string notes = s["replay"]["notes"].dump();
  EXPECT_NE(notes.find("bytes of a row begun and not ended: not offered"), std::string::npos) << notes;
  EXPECT_NE(notes.find("12 rows at the end have no time"), std::string::npos) << notes;
  EXPECT_EQ(end_view(), 0) << file_text(work + "/view.err");
}

// A snapshot is the page's picture as live: none before the first line, and at the end of the
// replay the recording's last whole sweep, the line lost in it black, made as bmode.png was made
// from the same rows (the same pixels as its picture).
TEST_F(ReplayProcess, ASnapshotAtTheEndIsTheRecordingsBmodePng) {
  ASSERT_NO_FATAL_FAILURE(record("whole", frames_of(0, 66, {50})));  // 5 whole sweeps of 12 lines, and 6 rows
  const std::string dir = work + "/whole";
  const nlohmann::json kept = read_meta(dir)["bmode"];
  ASSERT_TRUE(kept.is_object() && kept["file"].is_string()) << kept.dump();
  ASSERT_EQ(kept["lost_lines"], nlohmann::json::array({2})) << kept.dump();
  ASSERT_NO_FATAL_FAILURE(replay(dir));
  const std::string target = "/api/snapshot.png?range_db=" + kept["range_db"].dump() + "&height=" + kept["picture"]["height"].dump();
  const http_reply early = request(port, boost::beast::http::verb::get, target);
  EXPECT_EQ(early.status, 409u) << early.body;
  EXPECT_NE(early.body.find("no line has arrived yet"), std::string::npos) << early.body;
  const nlohmann::json s = played_to_the_end();
  ASSERT_EQ(s["replay"]["ended"], true) << s.dump(2);
  const http_reply picture = request(port, boost::beast::http::verb::get, target);
  ASSERT_EQ(picture.status, 200u) << picture.body;
  EXPECT_EQ(picture.headers.at("Content-Type"), "image/png");
  // bmode.png carries its scale around the picture: the snapshot is the picture inside it.
  std::ofstream(work + "/snapshot.png", std::ios::binary) << picture.body;
  png_grey snapshot, sector;
  ASSERT_TRUE(read_png(work + "/snapshot.png", &snapshot));
  ASSERT_TRUE(read_png_sector(dir, &sector));
  EXPECT_EQ(snapshot.width, sector.width);
  EXPECT_EQ(snapshot.height, sector.height);
  EXPECT_TRUE(snapshot.pixels == sector.pixels) << "the snapshot is not bmode.png's picture of sweep " << kept["sweep"];
  EXPECT_EQ(end_view(), 0) << file_text(work + "/view.err");
}

// The page chooses among the recordings of --record-dir by name alone: no path, no link, nothing
// that is not a recording. With --replay there is no firmware: what drives it is refused, saying
// why, and Start and Stop play and pause.
TEST_F(ReplayProcess, ThePageChoosesOnlyTheRecordingsOfItsDirectory) {
  ASSERT_NO_FATAL_FAILURE(record("rec-a", frames_of(0, 40)));
  ASSERT_NO_FATAL_FAILURE(record("rec-b", frames_of(0, 50)));
  const std::string outside = fresh_directory("replay-outside");
  std::string error;
  ASSERT_TRUE(write_test_recording(outside + "/elsewhere", replay_test_run(), frames_of(0, 30), &error)) << error;
  fs::create_directories(work + "/plain");
  std::ofstream(work + "/file") << "x";
  fs::create_directory_symlink(work + "/rec-a", work + "/link");
  fs::create_directory_symlink(outside + "/elsewhere", work + "/outside");
  ASSERT_NO_FATAL_FAILURE(replay(work + "/rec-a"));

  const nlohmann::json listed = request(port, boost::beast::http::verb::get, "/api/recordings").json();
  EXPECT_EQ(listed["recordings"], (nlohmann::json{"rec-a", "rec-b"})) << listed.dump();
  for (const auto& [name, says] : std::vector<std::pair<std::string, std::string>>{
           {"../replay-outside/elsewhere", "not by a path"},
           {outside + "/elsewhere", "not by a path"},
           {"..", "not by a path"},
           {"link", "is a symbolic link"},
           {"outside", "is a symbolic link"},
           {"plain", "meta.json: it is missing"},
           {"file", "is not a directory"},
           {"gone", "does not exist"}}) {
    const http_reply r = post(port, "/api/replay", nlohmann::json({{"open", name}}).dump());
    EXPECT_EQ(r.status, 400u) << name << ": " << r.body;
    EXPECT_NE(r.body.find(says), std::string::npos) << name << ": " << r.body;
  }
  EXPECT_EQ(state(port)["replay"]["name"], "rec-a") << "a refusal leaves the replay as it was";
  const http_reply chosen = post(port, "/api/replay", R"({"open": "rec-b"})");
  ASSERT_EQ(chosen.status, 200u) << chosen.body;
  EXPECT_EQ(chosen.json()["replay"]["name"], "rec-b");
  EXPECT_EQ(chosen.json()["replay"]["rows"], 50);

  const struct {
    const char* target;
    const char* body;
    unsigned status;
    const char* says;
  } refused[] = {
      {"/api/replay", R"({"close": true})", 409, "drives no firmware: there is no live scan to go back to"},
      {"/api/settings", R"({"lines": 32})", 409, "a replay shows the recording's settings"},
      {"/api/end", "", 409, "drives no firmware"},
      {"/api/store", "", 409, "no archive to store in"},
      {"/api/replay", R"({"seek": 400})", 400, "seek takes a sweep from 0 to 4"},
      {"/api/record", R"({"record": true, "from": 3, "to": 1})", 400, "the first no later than the last"},
  };
  for (const auto& r : refused) {
    const http_reply got = post(port, r.target, r.body);
    EXPECT_EQ(got.status, r.status) << r.target << " " << r.body << ": " << got.body;
    EXPECT_NE(got.body.find(r.says), std::string::npos) << r.target << ": " << got.body;
  }
  EXPECT_EQ(post(port, "/api/start").json()["replay"]["playing"], true);
  EXPECT_EQ(post(port, "/api/stop").json()["replay"]["playing"], false);
  EXPECT_EQ(end_view(), 0) << file_text(work + "/view.err");
  fs::remove_all(outside);
}

// A cut is written a slice at a time through the recording sink: killed at any moment, what it
// left reads as a recording, and `finish` makes a finished one of it.
TEST_F(ReplayProcess, ACutSurvivesAKillAtAnyMoment) {
  // 150 sweeps of 64 lines of 1024 points: some 20 MB, written in a few hundred ms.
  const run_info info = replay_test_run(64, 1024);
  ASSERT_NO_FATAL_FAILURE(record("long", frames_of(0, 150 * 64, {700, 4000}), info));
  int cuts = 0, finished = 0;
  for (int k = 0; k < 10; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    ASSERT_NO_FATAL_FAILURE(replay(work + "/long"));
    const auto asked = clock_type::now();
    ASSERT_EQ(post(port, "/api/record", R"({"record": true})").status, 200u);
    std::this_thread::sleep_until(asked + std::chrono::milliseconds(25 * k));
    end_view(SIGKILL);
    for (const auto& entry : fs::directory_iterator(work)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("long-sweeps-", 0) != 0) continue;
      ++cuts;
      std::string error;
      const auto rec = recording_reader::open(entry.path().string(), &error);
      ASSERT_TRUE(rec) << name << ": " << error;
      if (!rec->finished()) {
        const client_run f = run_client({"finish", entry.path().string()}, work);
        EXPECT_EQ(f.status, 0) << name << ": " << f.err;
      }
      ++finished;
      const auto done = recording_reader::open(entry.path().string(), &error);
      ASSERT_TRUE(done && done->finished()) << name << ": " << error;
      fs::remove_all(entry.path());
    }
  }
  std::printf("%d cuts killed at moments 25 ms apart, %d read and finished\n", cuts, finished);
  EXPECT_GE(cuts, 9) << "a kill came before most cuts began";
}

}  // namespace
