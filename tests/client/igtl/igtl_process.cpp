// Whole-process tests of probe_client's OpenIGTLink server: the real firmware on the simulated
// board, the real probe_client, and viewers written with the OpenIGTLink library, over loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "link/client_settings.h"
#include "receive/client_sweep.h"
#include "sinks/recording/recording_reader.h"
#include "client_paths.h"
#include "client_support.h"
#include "igtl_viewer.h"
#include "probe_paths.h"
#include "process_harness.h"
#include "tool_process_test.h"
#include "rp_sim_control.h"
#include "view_http.h"

namespace {

namespace fs = std::filesystem;

constexpr int igtl_port = 18944;
constexpr double degrees = M_PI / 180.0;

class IgtlProcess : public tool_process_test {
 protected:
  IgtlProcess() : tool_process_test("igtl") {}
  // With the emulated image the image maker writes from the phantom: emulated lines show it too.
  void launch(bool with_image = false) {
    ASSERT_NO_FATAL_FAILURE(start_firmware_here(with_image ? image_file::phantom : image_file::none));
  }
  std::string client_err() const { return file_text(work + "/client.err"); }
};

// The documented placement of the B-mode picture: columns toward the patient's left, rows downward.
// The viewers get bmode.png's sector, without the margins of its scale.
void expect_bmode_placement(const igtl_received& m, const nlohmann::json& bmode) {
  ASSERT_TRUE(m.crc_ok);
  EXPECT_EQ(m.scalar_type, igtl::ImageMessage::TYPE_UINT8);
  EXPECT_EQ(m.coordinate, igtl::ImageMessage::COORDINATE_RAS);
  const nlohmann::json& box = bmode["picture"];
  EXPECT_EQ(m.size, (std::array<int, 3>{box["width"].get<int>(), box["height"].get<int>(), 1}));
  for (float s : m.spacing) EXPECT_NEAR(s, bmode["pixel_mm"].get<double>(), 1e-4);
  using axis = std::array<float, 3>;
  EXPECT_EQ(m.axes[0], (axis{-1, 0, 0}));
  EXPECT_EQ(m.axes[1], (axis{0, 0, -1}));
  const auto apex = m.pixel_of({0, 0, 0});
  EXPECT_NEAR(apex[0], bmode["apex_x"].get<double>() - box["x"].get<int>(), 0.01);
  EXPECT_NEAR(apex[1], bmode["apex_y"].get<double>() - box["y"].get<int>(), 0.01);
}

// Each of the phantom's point reflectors in the window is the brightest spot near the pixel that
// its angle and depth give, through the message's own origin, axes and spacing. Returns how many.
int expect_reflectors_where_they_lie(const igtl_received& m, const nlohmann::json& settings, int lines, int points) {
  const double per_line = settings["angle_per_line_deg"];
  const double last_depth = (points - 1) * settings["depth_step_mm"].get<double>() * 1e-3;
  int seen = 0;
  for (const rp_sim_reflector& r : rp_sim_phantom()) {
    // Line i sits i moves past the start position, which homing leaves one motor step from the end stop.
    const double line = (r.angle - motor_step_deg) / per_line;
    if (line < 0 || line > lines - 1 || r.depth > last_depth) continue;
    ++seen;
    const double theta = (line - (lines - 1) / 2.0) * per_line * degrees, mm = r.depth * 1e3;
    const auto at = m.pixel_of({-mm * std::sin(theta), 0, -mm * std::cos(theta)});
    expect_brightest_near([&m](int x, int y) { return m.uint8_at(x, y); }, at[0], at[1], r.angle, r.depth);
  }
  return seen;
}

std::vector<double> stamps_of(const std::vector<igtl_received>& messages) {
  std::vector<double> stamps;
  for (const auto& m : messages) stamps.push_back(m.stamp);
  return stamps;
}

// An emulated scan watched by two viewers at once: each hears the probe's state and settings, then
// a picture of every sweep, the same for both, with the phantom where it lies.
TEST_F(IgtlProcess, TwoViewersSeeEveryEmulatedSweepWithThePhantomWhereItLies) {
  launch(true);
  const std::string rec = work + "/emulated";
  const pid_t pid = spawn_client({"scan", "--emulated", "--tcp", "--bits", "16", "--decimation", "8", "--points",
                                  "2048", "--lines", "64", "--angle", "60", "--sweeps", "5", "--height", "300",
                                  "--out", rec, "--igtl-port", std::to_string(igtl_port)},
                                 work);
  igtl_viewer viewers[2];
  for (igtl_viewer& v : viewers) {
    ASSERT_TRUE(v.connect(igtl_port, start_timeout_ms)) << client_err();
    v.read_all_in_background();
  }
  ASSERT_EQ(wait_client(pid, client_timeout_ms), 0) << client_err() << console(&fw);
  for (igtl_viewer& v : viewers) v.join();
  const nlohmann::json meta = read_meta(rec);
  ASSERT_TRUE(meta["bmode"].is_object()) << meta.dump(2);
  const nlohmann::json& igtl = meta["igtl"];
  ASSERT_TRUE(igtl.is_object()) << meta.dump(2);
  EXPECT_EQ(igtl["port"], igtl_port);
  EXPECT_EQ(igtl["device"], "Image_Probe");
  EXPECT_GE(igtl["sweeps"].get<int>(), 5);
  ASSERT_EQ(igtl["clients"].size(), 2u) << igtl.dump(2);

  for (int k = 0; k < 2; ++k) {
    const auto& got = viewers[k].messages;
    ASSERT_GE(got.size(), 2u) << "viewer " << k;
    EXPECT_EQ(got.front().type, "STATUS");
    EXPECT_EQ(got.front().code, igtl::StatusMessage::STATUS_OK);
    EXPECT_EQ(got.front().text, "scanning: 64 lines of 2048 points, 16 bits over TCP, emulated");
    EXPECT_EQ(got[1].type, "STRING");
    EXPECT_EQ(got[1].device, "Settings");
    const nlohmann::json named = nlohmann::json::parse(got[1].text, nullptr, false);
    EXPECT_EQ(named["lines"], 64) << got[1].text;
    EXPECT_EQ(named["points"], 2048);
    EXPECT_EQ(named["source"], "emulated");
    std::string types;
    for (const auto& m : got) types += m.type + " ";
    EXPECT_EQ(got.back().type, "STATUS") << "the state after the last picture: " << types;
    EXPECT_EQ(got.back().code, igtl::StatusMessage::STATUS_NOT_READY);

    // A picture still being made when the next sweep ends gives way to it (a slow machine, the
    // emulator): the viewers get what was sent, and what was not is counted as superseded.
    const auto images = viewers[k].of_type("IMAGE");
    const uint64_t sent = igtl["sweeps_sent"], superseded = igtl["sweeps_superseded"];
    EXPECT_GE(images.size(), 1u) << "viewer " << k << ": " << igtl.dump(2);
    EXPECT_LE(images.size(), sent) << "viewer " << k << ": " << igtl.dump(2);
    EXPECT_LE(sent + superseded, igtl["sweeps"].get<uint64_t>()) << igtl.dump(2);
    for (const auto& m : images) {
      EXPECT_EQ(m.device, "Image_Probe");
      expect_bmode_placement(m, meta["bmode"]);
    }
    const auto stamps = stamps_of(images);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()) &&
                std::adjacent_find(stamps.begin(), stamps.end()) == stamps.end())
        << "one picture per sweep, in order";
    ASSERT_FALSE(images.empty());
    EXPECT_GE(expect_reflectors_where_they_lie(images.back(), meta["settings"], 64, 2048), 6);

    const nlohmann::json& counts = igtl["clients"][k];
    EXPECT_EQ(counts["messages_skipped"], 0) << counts.dump();
    EXPECT_EQ(counts["messages_sent"], got.size()) << counts.dump();
    EXPECT_FALSE(counts["left_at"].is_null());
  }
  // Both saw the same sweeps, pixel for pixel.
  const auto first = viewers[0].of_type("IMAGE"), second = viewers[1].of_type("IMAGE");
  ASSERT_EQ(first.size(), second.size());
  for (size_t k = 0; k < first.size(); ++k) {
    EXPECT_EQ(first[k].stamp, second[k].stamp);
    EXPECT_TRUE(first[k].pixels == second[k].pixels) << "picture " << k;
  }
  EXPECT_EQ(first.size(), igtl["sweeps_sent"].get<size_t>());
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// A recording replayed to OpenIGTLink viewers, with no firmware: they hear the replay's state and
// the recording's settings, then its sweeps' pictures with the size, spacing, origin and axes the
// live viewers had, each one of the live pictures pixel for pixel.
TEST_F(IgtlProcess, ReplayedSweepsReachTheViewersAsTheyDidLive) {
  launch(true);
  const std::string rec = work + "/emulated";
  const pid_t scan = spawn_client({"scan", "--emulated", "--tcp", "--bits", "16", "--decimation", "8", "--points",
                                   "2048", "--lines", "64", "--angle", "60", "--sweeps", "4", "--out", rec,
                                   "--igtl-port", std::to_string(igtl_port)},
                                  work);
  igtl_viewer live;
  ASSERT_TRUE(live.connect(igtl_port, start_timeout_ms)) << client_err();
  live.read_all_in_background();
  ASSERT_EQ(wait_client(scan, client_timeout_ms), 0) << client_err() << console(&fw);
  live.join();
  EXPECT_EQ(shutdown_firmware(&fw), 0);
  const auto live_images = live.of_type("IMAGE");
  ASSERT_FALSE(live_images.empty());

  const pid_t view = spawn_client({"view", "--replay", rec, "--listen", "127.0.0.1:0", "--record-dir", work,
                                   "--igtl-port", std::to_string(igtl_port)},
                                  work, "view");
  const uint16_t port = wait_open_port(work + "/view.err", "http://127.0.0.1:", "replaying", start_timeout_ms);
  ASSERT_NE(port, 0) << file_text(work + "/view.err");
  igtl_viewer replayed;
  ASSERT_TRUE(replayed.connect(igtl_port, start_timeout_ms)) << file_text(work + "/view.err");
  replayed.read_all_in_background();
  ASSERT_EQ(post(port, "/api/start").status, 200u);
  const nlohmann::json ended = wait_state(port, [](const nlohmann::json& s) { return s["replay"]["ended"] == true; });
  EXPECT_EQ(ended["replay"]["ended"], true) << ended.dump();
  kill(view, SIGINT);
  EXPECT_EQ(wait_client(view, client_timeout_ms), 0) << file_text(work + "/view.err");
  replayed.join();

  const auto statuses = replayed.of_type("STATUS");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front().text, "the replay of emulated is paused");
  EXPECT_NE(std::find_if(statuses.begin(), statuses.end(),
                         [](const igtl_received& m) {
                           return m.text == "replaying emulated: 64 lines of 2048 points, 16 bits over TCP, emulated";
                         }),
            statuses.end());
  const auto settings = replayed.of_type("STRING");
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ(settings.front().text, live.of_type("STRING").front().text) << "the recording's settings";
  const auto images = replayed.of_type("IMAGE");
  std::printf("%zu pictures live, %zu replayed\n", live_images.size(), images.size());
  ASSERT_FALSE(images.empty()) << file_text(work + "/view.err");
  // A picture to each sweep at the most, live and replayed alike: either side may pass one over
  // when a newer sweep comes before its viewer took the last (a loaded machine, the emulator).
  EXPECT_LE(images.size(), read_meta(rec)["sweeps_complete"].get<size_t>());
  for (size_t k = 0; k < images.size(); ++k) {
    SCOPED_TRACE("replayed picture " + std::to_string(k));
    const igtl_received& m = images[k];
    const igtl_received& l = live_images.front();
    EXPECT_EQ(m.size, l.size);
    EXPECT_EQ(m.spacing, l.spacing);
    EXPECT_EQ(m.origin, l.origin);
    EXPECT_EQ(m.axes, l.axes);
    EXPECT_TRUE(std::any_of(live_images.begin(), live_images.end(),
                            [&m](const igtl_received& shown) { return shown.pixels == m.pixels; }))
        << "not one of the live pictures";
  }
}

// A measured scan with the raw lines too: the pictures show the phantom, and each RF image is one
// sweep of lines.npy in line order, sample for sample, sent with its picture's time stamp.
TEST_F(IgtlProcess, MeasuredSweepsAndTheirRawLinesMatchTheRecording) {
  launch();
  const std::string rec = work + "/measured";
  const int lines = 64, points = 1800, sweeps = 3;
  const pid_t pid = spawn_client({"scan", "--measured", "--tcp", "--bits", "16", "--decimation", "8", "--points",
                                  std::to_string(points), "--lines", std::to_string(lines), "--angle", "60",
                                  "--tgc-start", "30", "--tgc-end", "160", "--sweeps", std::to_string(sweeps), "--out",
                                  rec, "--igtl-port", std::to_string(igtl_port), "--igtl-device", "Probe_7",
                                  "--igtl-rf"},
                                 work);
  igtl_viewer viewer;
  ASSERT_TRUE(viewer.connect(igtl_port, start_timeout_ms)) << client_err();
  viewer.read_all_in_background();
  ASSERT_EQ(wait_client(pid, client_timeout_ms), 0) << client_err() << console(&fw);
  viewer.join();
  const nlohmann::json meta = read_meta(rec);
  ASSERT_TRUE(meta["bmode"].is_object()) << meta.dump(2);
  EXPECT_EQ(meta["igtl"]["rf_device"], "RF_Probe");
  npy_file npy;
  ASSERT_TRUE(read_npy(rec + "/lines.npy", &npy));
  ASSERT_EQ(npy.descr, "<i2");
  ASSERT_EQ(npy.rows, static_cast<uint64_t>(sweeps * lines)) << "no line lost";

  std::vector<igtl_received> pictures, rf;
  for (const auto& m : viewer.messages) {
    if (m.type != "IMAGE") continue;
    EXPECT_TRUE(m.crc_ok);
    (m.device == "RF_Probe" ? rf : pictures).push_back(m);
  }
  ASSERT_GE(pictures.size(), 2u) << meta["igtl"].dump(2);
  ASSERT_EQ(rf.size(), pictures.size());
  for (const auto& m : pictures) {
    EXPECT_EQ(m.device, "Probe_7");
    expect_bmode_placement(m, meta["bmode"]);
  }
  EXPECT_GE(expect_reflectors_where_they_lie(pictures.back(), meta["settings"], lines, points), 6);

  const double step_mm = meta["settings"]["depth_step_mm"], per_line = meta["settings"]["angle_per_line_deg"];
  const double first_mm = meta["settings"]["first_depth_mm"];
  const auto* rows = reinterpret_cast<const int16_t*>(npy.data.data());
  // Sweep s of the recording as an RF image holds it: line 0 first, whichever way the motor went.
  auto holds_sweep = [&](const igtl_received& m, int s) {
    for (int line = 0; line < lines; ++line) {
      const uint64_t place = static_cast<uint64_t>(s) * lines + (s % 2 == 0 ? line : lines - 1 - line);
      const int16_t* row = rows + place * npy.columns;
      if (row[0] != line) return false;
      for (int j = 0; j < points; ++j)
        if (m.int16_at(j, line) != row[j + 1]) return false;
    }
    return true;
  };
  int matched = 0, last_sweep = -1;
  for (size_t k = 0; k < rf.size(); ++k) {
    const igtl_received& m = rf[k];
    EXPECT_EQ(m.stamp, pictures[k].stamp) << "RF image " << k;
    ASSERT_EQ(m.size, (std::array<int, 3>{points, lines, 1}));
    ASSERT_EQ(m.scalar_type, igtl::ImageMessage::TYPE_INT16);
    ASSERT_EQ(m.endian, igtl::ImageMessage::ENDIAN_LITTLE);
    EXPECT_NEAR(m.spacing[0], step_mm, 1e-5);
    EXPECT_NEAR(m.spacing[1], per_line, 1e-5);
    const auto first = m.pixel_of({0, 0, -first_mm});
    EXPECT_NEAR(first[0], 0, 1e-3);
    EXPECT_NEAR(first[1], 0, 1e-3);
    // A picture still being made when the next sweep ended gives way to it: search the sweep.
    int s = last_sweep + 1;
    while (s < sweeps && !holds_sweep(m, s)) ++s;
    if (s < sweeps) {
      ++matched;
      last_sweep = s;
    } else {
      EXPECT_EQ(k + 1, rf.size()) << "RF image " << k << " is no recorded sweep; only one after the stop may be";
    }
  }
  EXPECT_GE(matched, 2) << meta["igtl"].dump(2);
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// At the fastest line rate: a viewer that never reads and one that leaves in the middle of a
// picture cost the viewer that reads nothing, and the scan's lines nothing.
TEST_F(IgtlProcess, ViewersThatStallOrLeaveCostTheReaderAndTheScanNothing) {
  launch(true);
  const std::string rec = work + "/fast";
  // It runs until the viewers have done what they do below, then Ctrl-C ends it: a slow machine
  // (the emulator) takes longer, and the test waits for what it means, not for a time.
  const pid_t pid = spawn_client({"scan", "--emulated", "--udp", "--bits", "8", "--decimation", "1", "--points",
                                  "1024", "--lines", "64", "--seconds", "600", "--out", rec,
                                  "--igtl-port", std::to_string(igtl_port)},
                                 work);
  // It never reads, and its small window fills at once.
  const int stalled = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(igtl_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  for (int waited = 0; !connected && waited < start_timeout_ms; waited += 10) {
    connected = connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected) usleep(10000);
  }
  ASSERT_TRUE(connected) << client_err();

  igtl_viewer leaver, reader;
  ASSERT_TRUE(leaver.connect(igtl_port, start_timeout_ms));
  ASSERT_TRUE(reader.connect(igtl_port, start_timeout_ms));
  reader.read_all_in_background();
  // The state and the settings, then the header and a little of the first picture; it stops
  // reading while four more pictures (more than the kernel holds) go out, so the server is in the
  // middle of a message to it when it leaves.
  igtl_received m;
  ASSERT_TRUE(leaver.read_one(&m) && m.type == "STATUS");
  ASSERT_TRUE(leaver.read_one(&m) && m.type == "STRING");
  ASSERT_TRUE(leaver.read_raw(58 + 1000));
  const int pictures_then = reader.images_read();
  for (int waited = 0; reader.images_read() < pictures_then + 4 && waited < client_timeout_ms; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  leaver.leave();
  // The reader takes two pictures more after the leaver is gone, then the scan ends.
  const int pictures_left = reader.images_read();
  for (int waited = 0; reader.images_read() < pictures_left + 2 && waited < client_timeout_ms; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(pid, SIGINT);

  ASSERT_EQ(wait_client(pid, client_timeout_ms), 0) << client_err() << console(&fw);
  reader.join();
  close(stalled);
  const nlohmann::json meta = read_meta(rec);
  for (const char* port : {"7539", "7540"}) {
    EXPECT_EQ(meta["ports"][port]["lost"], 0) << port << ": " << meta["ports"].dump();
    EXPECT_EQ(meta["ports"][port]["bad_frames"], 0) << port;
  }
  // Every line the firmware sent while the tool listened arrived. Counted against the firmware's
  // own line reports, not the clock, so a loaded machine that slows the firmware proves nothing;
  // the few the firmware sends after the tool's stop are not taken.
  const std::string fw_console = console(&fw);
  size_t reported = 0;
  for (size_t at = fw_console.find(", udp, 8 bits\n"); at != std::string::npos;
       at = fw_console.find(", udp, 8 bits\n", at + 1))
    ++reported;
  EXPECT_GE(meta["lines_received"].get<double>(), 0.95 * static_cast<double>(reported) - 8) << meta.dump(2);
  EXPECT_GE(meta["lines_received"].get<double>(), 6 * 64) << "fewer lines than the pictures seen";

  const nlohmann::json& igtl = meta["igtl"];
  ASSERT_EQ(igtl["clients"].size(), 3u) << igtl.dump(2);
  const nlohmann::json &stalled_counts = igtl["clients"][0], &leaver_counts = igtl["clients"][1],
                       &reader_counts = igtl["clients"][2];
  EXPECT_GT(stalled_counts["messages_skipped"].get<int>(), 0) << igtl.dump(2);
  EXPECT_FALSE(leaver_counts["left_at"].is_null()) << igtl.dump(2);
  EXPECT_GT(leaver_counts["messages_skipped"].get<int>(), 0) << "it left with a message begun: " << igtl.dump(2);
  EXPECT_EQ(reader_counts["messages_skipped"], 0) << igtl.dump(2);
  EXPECT_EQ(reader_counts["messages_sent"], reader.messages.size());

  const auto images = reader.of_type("IMAGE");
  const int sent = igtl["sweeps_sent"];
  EXPECT_GE(static_cast<int>(images.size()), sent - 1) << "the reader missed pictures: " << igtl.dump(2);
  EXPECT_GE(sent, 5) << igtl.dump(2);
  for (const auto& image : images) EXPECT_TRUE(image.crc_ok);
  const auto stamps = stamps_of(images);
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// Sweeps come faster than the rate asked for: the viewer gets a picture at most that often, each
// of the newest sweep then, and the sweeps in between are counted as superseded.
TEST_F(IgtlProcess, PicturesComeAtMostAtTheRateAskedEachOfTheNewestSweep) {
  launch();
  const std::string rec = work + "/paced";
  const double rate = 4;
  // 64 lines at some 1,130 a second: 17 sweeps a second.
  const pid_t pid = spawn_client({"scan", "--emulated", "--udp", "--bits", "8", "--sweeps", "40", "--out", rec,
                                  "--igtl-port", std::to_string(igtl_port), "--igtl-max-rate", "4"},
                                 work);
  igtl_viewer viewer;
  ASSERT_TRUE(viewer.connect(igtl_port, start_timeout_ms)) << client_err();
  viewer.read_all_in_background();
  ASSERT_EQ(wait_client(pid, client_timeout_ms), 0) << client_err() << console(&fw);
  viewer.join();
  const nlohmann::json igtl = read_meta(rec)["igtl"];
  ASSERT_TRUE(igtl.is_object()) << client_err();
  const auto images = viewer.of_type("IMAGE");
  const auto stamps = stamps_of(images);
  ASSERT_GE(stamps.size(), 3u) << igtl.dump(2);
  EXPECT_EQ(images.size(), igtl["sweeps_sent"].get<size_t>());
  EXPECT_GT(igtl["sweeps_superseded"].get<int>(), 0) << igtl.dump(2);
  // Pictures a quarter of a second apart at least, by the server's own clock: what the viewer sees
  // of their times (the sweeps' stamps, its reads) bunches up when a loaded machine delays the
  // sweeps or the viewer.
  ASSERT_TRUE(igtl["closest_pictures_s"].is_number()) << igtl.dump(2);
  EXPECT_GE(igtl["closest_pictures_s"].get<double>(), 1 / rate - 0.001) << igtl.dump(2);
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  // And no more of them than the rate allows over the time the lines took to come.
  std::string error;
  const auto recording = recording_reader::open(rec, &error);
  ASSERT_TRUE(recording && recording->rows() > 1) << error;
  const auto first = recording->time(0), last = recording->time(recording->rows() - 1);
  ASSERT_TRUE(first && last);
  EXPECT_LE(static_cast<double>(stamps.size() - 1), (*last - *first) * rate + 1) << igtl.dump(2);
  EXPECT_EQ(igtl["clients"][0]["messages_skipped"], 0) << "it took every picture it was offered";
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

struct refusal_case {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

// With no viewer connected no picture is made: the sweeps are counted, none is sent.
TEST_F(IgtlProcess, ASweepNobodyWatchesIsCountedAndNotMadeIntoAPicture) {
  launch();
  const std::string rec = work + "/unwatched";
  const pid_t pid = spawn_client({"scan", "--emulated", "--udp", "--bits", "8", "--sweeps", "3", "--out", rec,
                                  "--igtl-port", std::to_string(igtl_port)},
                                 work);
  ASSERT_EQ(wait_client(pid, client_timeout_ms), 0) << client_err() << console(&fw);
  const nlohmann::json igtl = read_meta(rec)["igtl"];
  ASSERT_TRUE(igtl.is_object()) << client_err();
  EXPECT_GE(igtl["sweeps"].get<int>(), 3) << igtl.dump(2);
  EXPECT_EQ(igtl["sweeps_sent"], 0) << igtl.dump(2);
  EXPECT_TRUE(igtl["clients"].empty()) << igtl.dump(2);
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// Options the server could not use are refused before anything reaches the firmware, and so is a
// port another program holds; the firmware still serves.
TEST_F(IgtlProcess, OptionsTheServerCannotUseAreRefusedBeforeTheScan) {
  launch();
  const std::string out = work + "/refused";
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(igtl_port);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  const refusal_case cases[] = {
      {"one of the probe's ports", {"scan", "--out", out, "--igtl-port", "7539"}, "probe's own"},
      {"a port beyond 16 bits", {"scan", "--out", out, "--igtl-port", "70000"}, "--igtl-port"},
      {"a device name too long", {"scan", "--out", out, "--igtl-port", "18945", "--igtl-device", "A_Device_Name_Too_Long"},
       "20 bytes"},
      {"a device name taken", {"scan", "--out", out, "--igtl-port", "18945", "--igtl-device", "RF_Probe"},
       "another of our messages"},
      {"raw lines without a port", {"scan", "--out", out, "--igtl-rf"}, "--igtl-port"},
      {"a port another program holds", {"scan", "--out", out, "--igtl-port", std::to_string(igtl_port)},
       "cannot listen for OpenIGTLink viewers on TCP port 18944"},
  };
  for (const auto& c : cases) {
    const int status = wait_client(spawn_client(c.args, work), client_timeout_ms);
    EXPECT_NE(status, 0) << c.name;
    EXPECT_NE(client_err().find(c.message), std::string::npos) << c.name << ": " << client_err();
  }
  close(holder);
  EXPECT_EQ(count_of(console(&fw), "RedPitaya settings:"), 1u) << "only the start-up report: no frame was applied";
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

}  // namespace
