// A recording played again, without a firmware or a server: the rows of recordings written by the
// recording sink, with lost and late frames, go through the replay source and the view's replay
// into sinks that keep what they were told; a seek, a step and a cut give what playing from the
// start gives; what cannot be replayed is refused, saying what is missing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client_support.h"
#include "replay_fixtures.h"
#include "link/client_settings.h"
#include "receive/client_sweep.h"
#include "receive/receive_pipeline.h"
#include "sinks/recording/replay_source.h"
#include "sinks/recording/recording.h"
#include "sinks/recording/recording_cut.h"
#include "sinks/recording/recording_files.h"
#include "view/view_replay.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int L = 12, points = 20;
constexpr double period_s = replay_test_period_s;

run_info replay_run() { return replay_test_run(L, points); }
void write_recording(const std::string& dir, const sent_frames& s) {
  std::string error;
  ASSERT_TRUE(write_test_recording(dir, replay_run(), s, &error)) << error;
}

// A sink that keeps what it is told, in order: each row's place and the place it was sent for,
// and the places told lost.
struct told : line_sink {
  struct line {
    uint64_t place, sent_for;
    steady::time_point arrival;
  };
  std::vector<line> lines;
  std::vector<uint64_t> lost;
  int runs = 0, ended = 0;
  void run_started(const run_info&) override {
    ++runs;
    lines.clear();
    lost.clear();
  }
  void run_ended() override { ++ended; }
  void take_line(const line_event& e) override { lines.push_back({e.place, place_sent_for(e.frame), e.arrival}); }
  void place_lost(int, uint64_t place) override { lost.push_back(place); }
  std::vector<uint64_t> places() const {
    std::vector<uint64_t> p;
    for (const line& l : lines) p.push_back(l.place);
    return p;
  }
};

class Replay : public testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_directory("replay");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }
  replay_source source(const std::string& path) {
    std::string error;
    auto s = replay_source::open(path, &error);
    EXPECT_TRUE(s) << error;
    return std::move(*s);
  }
  std::string dir;
};

// Every row lands where it was sent, in the order it came; each place lost is told once, before
// the row that passed over it; a late frame fills the place it was sent for.
TEST_F(Replay, RowsLandWhereTheyWereSentAndLossesAreTold) {
  const std::string rec = dir + "/rec";
  // A page's recording, begun in sweep 1; 17 and 40 lost; 30 comes 3 frames late; 42 to 47 lost
  // (all of sweep 3's tail but one); the last place sent is 70.
  const sent_frames s = frames_of(15, 71, {17, 40, 42, 43, 44, 45, 46}, {{30, 3}});
  ASSERT_NO_FATAL_FAILURE(write_recording(rec, s));
  replay_source r = source(rec);
  EXPECT_EQ(r.rows(), s.order.size());
  EXPECT_EQ(r.first_sweep(), 1u);
  told sink;
  sink.run_started(r.info());
  while (r.play_row({&sink}, steady::now())) {
  }
  ASSERT_EQ(sink.lines.size(), s.order.size());
  for (size_t k = 0; k < s.order.size(); ++k) EXPECT_EQ(sink.lines[k].place, s.order[k]) << "row " << k;
  for (const told::line& l : sink.lines) EXPECT_EQ(l.place, l.sent_for);
  EXPECT_EQ(sink.lost, (std::vector<uint64_t>{17, 30, 40, 42, 43, 44, 45, 46}));
  EXPECT_EQ(r.tracker().lost, 7u);
  EXPECT_EQ(r.tracker().out_of_order, 1u);
  EXPECT_TRUE(r.at_end());
}

// Seeking to a sweep and playing on gives what playing from the start gives from there: the
// same rows, the same places, the same losses told and the same counts; a sweep passed over whole
// begins where the next one does. Whatever the index's slice.
TEST_F(Replay, ASeekPlaysOnAsFromTheStart) {
  const std::string rec = dir + "/rec";
  // The first ten of sweep 2 (24..33) lost, 50, and 59 and 60 (the turn after sweep 4: an end
  // line comes twice, and its second copy alone would be taken for the first); 52 comes 2 late.
  std::vector<uint64_t> lost = {50, 59, 60};
  for (uint64_t p = 24; p <= 33; ++p) lost.push_back(p);
  ASSERT_NO_FATAL_FAILURE(write_recording(rec, frames_of(5, 90, lost, {{52, 2}})));
  replay_source whole = source(rec);
  told from_start;
  from_start.run_started(whole.info());
  while (whole.play_row({&from_start}, steady::now())) {
  }
  for (const uint64_t slice : {1ull, 7ull, 4096ull}) {
    SCOPED_TRACE("index slice " + std::to_string(slice));
    replay_source r = source(rec);
    while (!r.index_complete()) r.index_more(slice);
    EXPECT_EQ(r.first_sweep(), 0u);
    EXPECT_EQ(r.last_indexed_sweep(), 7u);
    EXPECT_EQ(r.sweep_begin(2), 19u) << "sweep 2 begins at its 11th place, the row after sweep 1's last";
    for (uint64_t sweep = r.first_sweep(); sweep <= r.last_indexed_sweep(); ++sweep) {
      r.seek(sweep);
      const uint64_t next_at_seek = r.tracker().next;
      told after;
      after.run_started(r.info());
      const uint64_t first_row = r.next_row();
      while (r.play_row({&after}, steady::now())) {
      }
      const std::vector<uint64_t> all = from_start.places();
      EXPECT_EQ(after.places(), std::vector<uint64_t>(all.begin() + static_cast<ptrdiff_t>(first_row), all.end()))
          << "sweep " << sweep;
      // It begins at the sweep's first row: the row before lies in an earlier sweep.
      if (!after.lines.empty()) {
        EXPECT_GE(after.lines.front().place, sweep * L) << "sweep " << sweep;
      }
      if (first_row > 0) {
        EXPECT_LT(from_start.lines[first_row - 1].place, sweep * L) << "sweep " << sweep;
      }
      // The losses its rows tell are those they told played from the start.
      std::vector<uint64_t> lost_after;
      for (const uint64_t p : from_start.lost)
        if (p >= next_at_seek) lost_after.push_back(p);
      EXPECT_EQ(after.lost, lost_after) << "sweep " << sweep;
      EXPECT_EQ(r.tracker().lost, whole.tracker().lost) << "sweep " << sweep;
      EXPECT_EQ(r.tracker().received, whole.tracker().received) << "sweep " << sweep;
      EXPECT_EQ(r.tracker().out_of_order, whole.tracker().out_of_order) << "sweep " << sweep;
    }
  }
}

// Times: as recorded; a row whose time never reached the disk (the end of an interrupted
// recording, NaN where `finish` found none) comes the mean period after the one before.
TEST_F(Replay, RowsWithoutATimeComeAtTheMeanPeriod) {
  const std::string rec = dir + "/rec";
  ASSERT_NO_FATAL_FAILURE(write_recording(rec, frames_of(0, 60)));
  // times.npy as an interruption leaves it: the times of the first 40 rows only, row 20's NaN.
  npy_file times;
  ASSERT_TRUE(read_npy(rec + "/times.npy", &times));
  std::string data = times.data.substr(0, 40 * 8);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::memcpy(data.data() + 20 * 8, &nan, 8);
  {
    const unique_fd d = dir_open(rec);
    ASSERT_TRUE(unlinkat(d.get(), "times.npy", 0) == 0);
    npy_writer w;
    ASSERT_TRUE(npy_create(&w, d.get(), "times.npy", npy_type::float64, 0));
    npy_append(&w, data.data(), 40);
    ASSERT_TRUE(npy_close(&w));
  }
  replay_source r = source(rec);
  EXPECT_NEAR(r.period_s(), period_s, 1e-9);
  for (uint64_t k = 0; k < 60; ++k) EXPECT_NEAR(r.row_time(k), k * period_s, 1e-6) << "row " << k;
  EXPECT_NEAR(r.duration_s(), 59 * period_s, 1e-6);
  ASSERT_FALSE(r.notes().empty());
  EXPECT_NE(r.notes().back().find("20 rows at the end have no time"), std::string::npos) << r.notes().back();
}

// A recording that cannot be replayed is refused with what is missing.
TEST_F(Replay, WhatCannotBeReplayedIsRefusedSayingWhy) {
  const std::string good = dir + "/good";
  ASSERT_NO_FATAL_FAILURE(write_recording(good, frames_of(0, 40)));
  const auto copy = [&](const std::string& name) {
    fs::copy(good, dir + "/" + name, fs::copy_options::recursive);
    return dir + "/" + name;
  };
  const auto edit_meta = [](const std::string& path, const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json meta = nlohmann::json::parse(file_text(path + "/meta.json"));
    change(meta);
    std::ofstream(path + "/meta.json", std::ios::trunc) << meta.dump(2);
  };
  struct refused {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* says;
  };
  const refused cases[] = {
      {"an older probe_client's: no times.npy, no state",
       [&](const std::string& p) {
         fs::remove(p + "/times.npy");
         edit_meta(p, [](nlohmann::json& m) { m.erase("state"); });
       },
       "made by an older probe_client, which kept no arrival times"},
      {"lines.npy cut short after its header was written",
       [](const std::string& p) { fs::resize_file(p + "/lines.npy", fs::file_size(p + "/lines.npy") - 5 * 42); },
       "its header counts 40 rows, but the file holds only 35 whole ones"},
      {"lines.npy without a whole row (a kill before the first)",
       [](const std::string& p) {
         const unique_fd d = dir_open(p);
         unlinkat(d.get(), "lines.npy", 0);
         npy_writer w;
         npy_create(&w, d.get(), "lines.npy", npy_type::int16, points + 1);
         npy_append(&w, std::string(30, '\0').data(), 0);
         npy_close(&w);
         fs::resize_file(p + "/lines.npy", fs::file_size(p + "/lines.npy") + 30);
       },
       "holds no whole row"},
      {"a first place of sweeps no run reaches", [&](const std::string& p) {
         edit_meta(p, [](nlohmann::json& m) { m["first_place"] = uint64_t{1} << 60; });
       },
       "beyond the sweeps a run numbers"},
      {"no meta.json: not a recording", [](const std::string& p) { fs::remove(p + "/meta.json"); },
       "meta.json: it is missing"},
      {"a setting of the wrong type",
       [&](const std::string& p) { edit_meta(p, [](nlohmann::json& m) { m["settings"]["raw"]["number_of_line"] = "12"; }); },
       "settings.raw.number_of_line is \"12\", not a whole number"},
      {"a huge number", [&](const std::string& p) {
         edit_meta(p, [](nlohmann::json& m) { m["settings"]["raw"]["number_of_line"] = 1e300; });
       },
       "settings.raw.number_of_line is 1e+300"},
      {"no ports", [&](const std::string& p) { edit_meta(p, [](nlohmann::json& m) { m.erase("ports"); }); },
       "ports is missing"},
      {"a file, not a directory", [](const std::string& p) {
         fs::remove_all(p);
         std::ofstream(p) << "x";
       },
       "is not a directory"},
  };
  for (const refused& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = copy(std::to_string(&c - cases));
    c.make(path);
    std::string error;
    EXPECT_FALSE(replay_source::open(path, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// The replay's clock: the recorded time runs at the speed from where play began.
TEST(ReplayClock, RunsAtItsSpeed) {
  const steady::time_point t0 = steady::now();
  for (const double speed : {0.25, 1.0, 2.0, 4.0}) {
    const replay_clock c{speed, t0, 10.0};
    EXPECT_NEAR(clock_position(c, t0 + 500ms), 10.0 + 0.5 * speed, 1e-9);
    EXPECT_EQ(clock_wait_ms(c, 12.0, t0, 100000), static_cast<int>(std::ceil(2000 / speed)));
    EXPECT_EQ(clock_wait_ms(c, 9.0, t0, 100000), 0) << "a time gone by is due at once";
    EXPECT_EQ(clock_wait_ms(c, 1e300, t0, 1000), 1000) << "a wait is capped, however far the time";
  }
  const replay_clock fastest{0, t0, 0};
  EXPECT_EQ(clock_wait_ms(fastest, 1e9, t0, 1000), 0);
}

// The view's replay lands on the sweep asked for: a seek shows that sweep's rows alone, in a run of
// their own, the places it lost at its end told; a step on adds the next sweep's rows; a step back
// shows the one before; play runs on to the end, and a loop begins again.
TEST_F(Replay, SeekStepAndPlayLandOnTheSweepAsked) {
  const std::string rec = dir + "/rec";
  // Places 35 and 36 lost, the last of sweep 2 and the first of sweep 3 (both line 11: 36's copy
  // alone would be taken for 35's): 35 is told when sweep 2 is shown, not only once 37 comes.
  ASSERT_NO_FATAL_FAILURE(write_recording(rec, frames_of(0, 72, {35, 36, 50})));
  told sink;
  replay_outlets out;
  out.sinks = {&sink};
  uint32_t runs = 0;
  out.next_run_id = [&runs] { return ++runs; };
  out.record_dir = dir;
  view_replay replay(source(rec), out);
  const steady::time_point now = steady::now();
  const auto ask = [&](const nlohmann::json& body) {
    replay_request r;
    std::string error;
    ASSERT_TRUE(parse_replay_request(body, &r, &error)) << error;
    EXPECT_FALSE(replay.control(r, now));
  };
  const auto sweeps_shown = [&] {
    std::vector<uint64_t> s;
    for (const uint64_t p : sink.places()) s.push_back(p / L);
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
  };
  EXPECT_EQ(sink.runs, 1);
  EXPECT_TRUE(sink.lines.empty()) << "it opens paused, before the first row";

  ask({{"seek", 2}});
  EXPECT_EQ(sink.runs, 2) << "a seek begins the run afresh";
  EXPECT_EQ(sweeps_shown(), (std::vector<uint64_t>{2}));
  EXPECT_EQ(sink.lines.size(), 11u);
  EXPECT_EQ(sink.lost, (std::vector<uint64_t>{35}));
  EXPECT_EQ(replay.json()["sweep"], 2);

  ask({{"step", 1}});
  EXPECT_EQ(sink.runs, 2) << "a step on goes on in the same run";
  EXPECT_EQ(sweeps_shown(), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(sink.lost, (std::vector<uint64_t>{35, 36})) << "35 is told once";
  EXPECT_EQ(replay.json()["sweep"], 3);

  ask({{"step", -2}});
  EXPECT_EQ(sink.runs, 3);
  EXPECT_EQ(sweeps_shown(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(replay.json()["sweep"], 1);

  ask({{"speed", "max"}, {"play", true}});
  for (int turn = 0; turn < 1000 && !replay.json()["ended"].get<bool>(); ++turn) replay.service(steady::now());
  EXPECT_EQ(sweeps_shown(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(sink.lost, (std::vector<uint64_t>{35, 36, 50}));
  EXPECT_EQ(replay.json()["playing"], false) << "it stops at the end";

  ask({{"loop", true}, {"play", true}});
  EXPECT_EQ(sink.runs, 4) << "play at the end begins again";
  for (int turn = 0; turn < 1000 && sink.runs < 5; ++turn) replay.service(steady::now());
  EXPECT_EQ(sink.runs, 5) << "a loop begins again at the end";
  EXPECT_EQ(replay.json()["playing"], true);
}

// The page's requests of a replay (its controls, a cut's Record), checked before anything acts
// on them.
bool parsed_as_control(const nlohmann::json& body, std::string* error) {
  replay_request r;
  return parse_replay_request(body, &r, error);
}
bool parsed_as_cut(const nlohmann::json& body, std::string* error) {
  cut_request r;
  return parse_cut_request(body, &r, error);
}

TEST(ReplayRequest, RefusesWhatItDoesNotTake) {
  using parser = bool (*)(const nlohmann::json&, std::string*);
  const parser control = parsed_as_control, cut = parsed_as_cut;
  const struct {
    parser parse;
    const char* body;
    const char* says;  // empty: taken
  } cases[] = {
      {control, R"({"play": true, "speed": 2, "loop": false, "seek": 3, "step": -1})", ""},
      {control, R"({"speed": "max"})", ""},
      {control, R"({"speed": 8})", "speed takes 0.25 to 4"},
      {control, R"({"speed": 0.1})", "speed takes 0.25 to 4"},
      {control, R"({"speed": "fast"})", "speed takes 0.25 to 4"},
      {control, R"({"seek": -1})", "seek (a sweep) takes a whole number"},
      {control, R"({"seek": 1.5})", "seek (a sweep) takes a whole number"},
      {control, R"({"seek": 18446744073709551615})", "seek (a sweep) takes a whole number"},
      {control, R"({"step": 2000000})", "step (sweeps on, or back when negative) takes a whole number"},
      {control, R"({"play": 1})", "play takes true or false"},
      {control, R"({"open": 3})", "open takes a recording's name"},
      {control, R"({"volume": 11})", "has no field \"volume\""},
      {control, R"([1, 2])", "send an object"},
      {cut, R"({"record": true, "from": 2, "to": 5})", ""},
      {cut, R"({"record": false})", ""},
      {cut, R"({"record": true, "from": -2})", "from takes a whole number"},
      {cut, R"({"record": true, "to": "end"})", "to takes a whole number"},
      {cut, R"({"record": true, "at": 3})", "send {\"record\": true, \"from\": A, \"to\": B}"},
      {cut, R"({"from": 1})", "send {\"record\": true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string error;
    EXPECT_EQ(c.parse(nlohmann::json::parse(c.body), &error), std::string(c.says).empty());
    if (*c.says) {
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
  }
  for (const char* name : {"", ".", "..", "../x", "a/b", "/etc", "a\nb", "probe-\x7f"})
    EXPECT_FALSE(recording_name_problem(name).empty()) << name;
  EXPECT_EQ(recording_name_problem("probe-2024-05-01T12-00-00"), "");
}

// A cut of sweeps A to B is a recording of its own: the rows of those sweeps as they lie in the
// recording, their times counted from A's first row, its first place A's, its losses those inside
// it (not the tail of the sweep before, which its first row passes over), a frame of bmode.dcm
// per sweep.
TEST_F(Replay, ACutIsARecordingOfThoseSweepsWithTheirTimes) {
  const std::string rec = dir + "/rec";
  // 35 and 36 (the turn from sweep 2 to 3) and 40 lost; 44 comes 2 late.
  const sent_frames s = frames_of(0, 84, {35, 36, 40}, {{44, 2}});
  ASSERT_NO_FATAL_FAILURE(write_recording(rec, s));
  replay_source from = source(rec);
  unique_fd cut_dir;
  std::string error;
  const auto made = dir_make_fresh(dir, "cut", &cut_dir, &error);
  ASSERT_TRUE(made) << error;
  recording_options o;
  o.dir = *made;
  auto cut = recording_cut::open(from, 3, 5, std::move(cut_dir), o, &error);
  ASSERT_TRUE(cut) << error;
  while (cut->advance(5)) {
  }
  ASSERT_EQ(cut->finish("cut"), 0);
  EXPECT_EQ(from.next_row(), 0u) << "the replay's position stays as it was";

  // Rows 35 to 68 of the recording: places 37 to 71 but 40, 44 among them where it came.
  const uint64_t first_row = 35;
  npy_file lines, whole, times, whole_times;
  ASSERT_TRUE(read_npy(*made + "/lines.npy", &lines));
  ASSERT_TRUE(read_npy(rec + "/lines.npy", &whole));
  ASSERT_TRUE(read_npy(*made + "/times.npy", &times));
  ASSERT_TRUE(read_npy(rec + "/times.npy", &whole_times));
  const size_t row = replay_run().frame_size;
  ASSERT_EQ(lines.rows, 34u);
  EXPECT_EQ(lines.data, whole.data.substr(first_row * row, 34 * row));
  ASSERT_EQ(times.rows, 34u);
  for (size_t k = 0; k < 34; ++k) {
    double t = 0, w = 0, w0 = 0;
    std::memcpy(&t, times.data.data() + 8 * k, 8);
    std::memcpy(&w, whole_times.data.data() + 8 * (first_row + k), 8);
    std::memcpy(&w0, whole_times.data.data() + 8 * first_row, 8);
    EXPECT_NEAR(t, w - w0, 1e-6) << "row " << k;
  }
  const nlohmann::json meta = read_meta(*made);
  const nlohmann::json source_meta = read_meta(rec);
  EXPECT_EQ(meta["state"], "finished");
  EXPECT_EQ(meta["first_place"], 36);
  EXPECT_EQ(meta["sweeps_complete"], 3);
  EXPECT_EQ(meta["stopped_by"], "cut");
  EXPECT_EQ(meta["made_from"], (nlohmann::json{{"recording", rec}, {"first_sweep", 3}, {"last_sweep", 5}}));
  EXPECT_EQ(meta["ports"]["7539"]["lost"], 2) << "36 and 40, not 35 of sweep 2: " << meta["ports"].dump();
  EXPECT_EQ(meta["ports"]["7539"]["out_of_order"], 1) << meta["ports"].dump();
  const double zero = *utc_ms_of(source_meta["time_zero"]) + 35 * period_s * 1e3;
  EXPECT_NEAR(*utc_ms_of(meta["time_zero"]), zero, 1.0) << "its time zero is its first row's recorded time";
  EXPECT_EQ(meta["bmode_dcm"]["frames"], 3);
  EXPECT_EQ(meta["dicom"]["study_instance_uid"], source_meta["dicom"]["study_instance_uid"]) << "the same study";
}

}  // namespace
