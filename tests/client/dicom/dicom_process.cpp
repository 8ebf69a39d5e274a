// Whole-process tests of bmode.dcm: the real firmware on the simulated board, the real
// probe_client, and on the other side tools that are not ours: dicom3tools' validator, DCMTK's
// dump, pydicom as a second reader, and real archives (Orthanc, and DCMTK's dcmqrscp for a full
// one), each started by the test in the test's own network namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "client_paths.h"
#include "client_support.h"
#include "dicom_paths.h"
#include "link/client_settings.h"
#include "orthanc_archive.h"
#include "process_harness.h"
#include "tool_process_test.h"
#include "view_http.h"
#include "rp_sim_control.h"

namespace {

namespace fs = std::filesystem;

constexpr char dciodvfy[] = "/usr/bin/dciodvfy";
constexpr char dcmdump[] = "/usr/bin/dcmdump";
constexpr char dcmqrscp[] = "/usr/bin/dcmqrscp";
// Debian's python, where python3-pydicom, python3-numpy and python3-pil install.
constexpr char python[] = "/usr/bin/python3";

// dciodvfy's warnings about bmode.dcm that are left as they are, and why.
const std::vector<std::pair<std::string, std::string>> accepted_warnings = {
    {"(0x0009,0x1001)  ?  - Warning - Unrecognized tag",
     "the firmware's settings, in a private block of ours that no dictionary of dciodvfy's knows"},
    {"attribute <Laterality>",
     "which side of the body was scanned is not known: Laterality is empty, as the standard allows then"},
};

bool installed(const char* path) { return access(path, X_OK) == 0; }

struct tool_run {
  int status = -1;
  std::string output;  // standard output and error, interleaved
};

// Runs a program to its end (at most client_timeout_ms), its output into `dir`/`name`.txt.
tool_run run_tool(const std::vector<std::string>& args, const std::string& dir, const std::string& name) {
  const std::string out = dir + "/" + name + ".txt";
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    std::vector<std::string> text = args;
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const int status = wait_client(pid, client_timeout_ms);
  return {status, file_text(out)};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// A TCP port of this network namespace that nobody listens on now.
uint16_t free_port() { return free_ports(1).front(); }

// A GET of Orthanc's REST API.
nlohmann::json rest(uint16_t port, const std::string& target) {
  const http_reply r = request(port, boost::beast::http::verb::get, target);
  EXPECT_EQ(r.status, 200u) << target << ": " << r.body;
  return r.json();
}

// Every file of a recording, to show that a failed store left it as it was.
std::map<std::string, std::string> recording_files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) files[entry.path().filename()] = file_text(entry.path());
  return files;
}

class DicomProcess : public tool_process_test {
 protected:
  DicomProcess() : tool_process_test("dicom") {}
  // README's first image, of three sweeps; more options after.
  std::string scan(const std::vector<std::string>& more = {}) {
    EXPECT_NO_FATAL_FAILURE(start_firmware_here());
    const std::string rec = work + "/first-image";
    std::vector<std::string> args = {"scan", "--defaults", "--decimation", "8", "--points", "1800", "--tgc-start", "30",
                                     "--tgc-end", "160", "--sweeps", "3", "--out", rec};
    args.insert(args.end(), more.begin(), more.end());
    last = run_client(args, work);
    EXPECT_EQ(last.status, 0) << last.err << console(&fw);
    EXPECT_EQ(shutdown_firmware(&fw), 0);
    return rec;
  }
  // The firmware with the tests' image, and the live view on a port the system picks for an
  // emulated scan of 16 lines; the page's port, 0 when it did not start.
  uint16_t start_view(const std::vector<std::string>& more) {
    EXPECT_NO_FATAL_FAILURE(start_firmware_here(image_file::tests));
    std::vector<std::string> args = {"--record-dir", work, "--emulated", "--tcp", "--lines", "16", "--points", "300"};
    args.insert(args.end(), more.begin(), more.end());
    EXPECT_NO_FATAL_FAILURE(launch_view(args));
    return view > 0 ? port : 0;
  }
  // The view replaying the recording DIR (no firmware); the page's port, 0 when it did not start.
  uint16_t start_replay(const std::string& dir, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"--replay", dir};
    args.insert(args.end(), more.begin(), more.end());
    EXPECT_NO_FATAL_FAILURE(launch_view(args));
    return view > 0 ? port : 0;
  }
  client_run last;
};

// Debian's dicom3tools check bmode.dcm against the Ultrasound Multi-frame Image IOD: no error,
// and no warning but those left on purpose.
TEST_F(DicomProcess, DciodvfyFindsNoErrorInTheScansCine) {
  if (!installed(dciodvfy)) SKIP_WITHOUT_TOOL(dciodvfy + std::string(" is missing (Debian's dicom3tools)"));
  const std::string rec = scan();
  const tool_run check = run_tool({dciodvfy, rec + "/bmode.dcm"}, work, "dciodvfy");
  std::cout << "dciodvfy " << rec << "/bmode.dcm:\n" << check.output;
  ASSERT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("USMultiFrameImage"), std::string::npos) << "not checked as an US multi-frame image";
  for (const std::string& line : lines_of(check.output)) {
    EXPECT_EQ(line.find("Error"), std::string::npos) << line;
    if (line.find("Warning") == std::string::npos) continue;
    bool accepted = false;
    for (const auto& [text, why] : accepted_warnings) {
      if (line.find(text) == std::string::npos) continue;
      accepted = true;
      std::cout << "  left: " << why << "\n";
    }
    EXPECT_TRUE(accepted) << "a new warning: " << line;
  }
}

// DCMTK's dump shows one frame per sweep and the region that calibrates the picture in cm, the
// apex its reference pixel.
TEST_F(DicomProcess, DcmdumpShowsTheFramesAndTheRegionCalibration) {
  if (!installed(dcmdump)) SKIP_WITHOUT_TOOL(dcmdump + std::string(" is missing (Debian's dcmtk)"));
  const std::string rec = scan();
  const tool_run dump = run_tool({dcmdump, "-q", rec + "/bmode.dcm"}, work, "dcmdump");
  ASSERT_EQ(dump.status, 0) << dump.output;
  // The frames are bmode.png's sector, without the margins of its scale.
  const nlohmann::json bmode = read_meta(rec)["bmode"];
  const nlohmann::json& box = bmode["picture"];
  const double cm = bmode["pixel_mm"].get<double>() / 10.0;
  char delta[64];
  std::snprintf(delta, sizeof delta, "%.6f", cm);
  const std::string ref_x = "SL " + std::to_string(std::lround(bmode["apex_x"].get<double>() - box["x"].get<int>()));
  const std::pair<const char*, std::string> shown[] = {
      {"NumberOfFrames", "IS [3]"},
      {"SOPClassUID", "=UltrasoundMultiframeImageStorage"},
      {"FrameIncrementPointer", "AT (0018,1063)"},
      {"SequenceOfUltrasoundRegions", "SQ"},
      {"RegionSpatialFormat", "US 1"},
      {"PhysicalUnitsXDirection", "US 3"},
      {"PhysicalUnitsYDirection", "US 3"},
      {"PhysicalDeltaX", std::string("FD ") + std::string(delta).substr(0, 6)},
      {"PhysicalDeltaY", std::string("FD ") + std::string(delta).substr(0, 6)},
      {"ReferencePixelX0", ref_x},
      {"ReferencePixelY0", "SL 0"},
      {"Rows", "US " + std::to_string(box["height"].get<int>())},
      {"Columns", "US " + std::to_string(box["width"].get<int>())},
  };
  for (const auto& [name, value] : shown) {
    bool found = false;
    for (const std::string& line : lines_of(dump.output))
      if (line.find(std::string(" ") + name) != std::string::npos && line.find(value) != std::string::npos) found = true;
    EXPECT_TRUE(found) << name << " " << value << " not in\n" << dump.output;
  }
}

// pydicom, a second implementation, reads it back: a frame per sweep, the last one bmode.png's
// sector pixel for pixel, and the region's deltas measure the phantom's reflectors (README's table) as
// far apart as they lie, within one pixel's size.
TEST_F(DicomProcess, PydicomReadsEverySweepAndItsRulerMeasuresThePhantom) {
  if (!installed(python) || run_tool({python, "-c", "import pydicom, numpy, PIL"}, work, "imports").status != 0)
    SKIP_WITHOUT_TOOL("Debian's python3 with python3-pydicom, python3-numpy and python3-pil is missing");
  const std::string rec = scan({"--patient-name", "DOE^JANE", "--patient-id", "P-0042"});
  const nlohmann::json meta = read_meta(rec);
  ASSERT_EQ(meta["sweeps_complete"], 3);
  const nlohmann::json& bmode = meta["bmode"];
  const double pixel_m = bmode["pixel_mm"].get<double>() * 1e-3;
  const double per_line = meta["settings"]["angle_per_line_deg"];
  const int lines = meta["settings"]["lines_per_image"];
  const double last_depth = 1799 * meta["settings"]["depth_step_mm"].get<double>() * 1e-3;
  std::vector<std::string> args = {python, probe_dicom_read_back_script, rec, "3"};
  int reflectors = 0;
  for (const rp_sim_reflector& r : rp_sim_phantom()) {
    // Line i sits i moves past the start position, one motor step from the end stop.
    const double line = (r.angle - motor_step_deg) / per_line;
    if (line < 0 || line > lines - 1 || r.depth > last_depth) continue;
    const double theta = (line - (lines - 1) / 2.0) * per_line * M_PI / 180.0;
    // In the frame: bmode.png's sector, without the margins of its scale.
    const double x = bmode["apex_x"].get<double>() - bmode["picture"]["x"].get<int>() + r.depth * std::sin(theta) / pixel_m;
    const double y = bmode["apex_y"].get<double>() - bmode["picture"]["y"].get<int>() + r.depth * std::cos(theta) / pixel_m;
    args.push_back("--reflector");
    for (double v : {static_cast<double>(r.angle), r.depth * 1e3, x, y}) args.push_back(std::to_string(v));
    ++reflectors;
  }
  ASSERT_GE(reflectors, 6) << "the window should hold nearly all of the phantom";
  const tool_run read = run_tool(args, work, "read_back");
  std::cout << read.output;
  EXPECT_EQ(read.status, 0) << read.output;
}

// A real archive: `scan --store` sends the recording to Orthanc, which holds it as one study of
// one series whose instance has a frame per sweep; a store it refuses, or one that cannot reach
// it, says why and how to try again, exits 1 and leaves the recording as it was.
TEST_F(DicomProcess, OrthancStoresTheScanAndRefusalsKeepTheRecording) {
  if (!orthanc_installed()) SKIP_WITHOUT_TOOL(orthanc_binary + std::string(" is missing (Debian's orthanc)"));
  orthanc_archive archive;
  ASSERT_TRUE(archive.start(work + "/orthanc")) << file_text(work + "/orthanc/orthanc.log");
  const std::string rec =
      scan({"--patient-name", "DOE^JANE", "--patient-id", "P-0042", "--study-description", "phantom",
            "--store", archive.address()});
  EXPECT_NE(last.out.find("Stored " + rec + "/bmode.dcm (3 frames) in ORTHANC at 127.0.0.1:" +
                          std::to_string(archive.dicom_port)),
            std::string::npos)
      << last.out << last.err;

  const nlohmann::json studies = rest(archive.http_port, "/studies");
  ASSERT_EQ(studies.size(), 1u) << studies.dump();
  const nlohmann::json study = rest(archive.http_port, "/studies/" + studies[0].get<std::string>());
  std::cout << "Orthanc GET /studies/" << studies[0].get<std::string>() << ":\n" << study.dump(2) << "\n";
  EXPECT_EQ(study["PatientMainDicomTags"]["PatientName"], "DOE^JANE");
  EXPECT_EQ(study["PatientMainDicomTags"]["PatientID"], "P-0042");
  EXPECT_EQ(study["MainDicomTags"]["StudyDescription"], "phantom");
  ASSERT_EQ(study["Series"].size(), 1u);
  const nlohmann::json series = rest(archive.http_port, "/series/" + study["Series"][0].get<std::string>());
  std::cout << "Orthanc GET /series/" << study["Series"][0].get<std::string>() << ":\n" << series.dump(2) << "\n";
  EXPECT_EQ(series["MainDicomTags"]["Modality"], "US");
  ASSERT_EQ(series["Instances"].size(), 1u);
  const std::string instance = series["Instances"][0];
  const nlohmann::json tags = rest(archive.http_port, "/instances/" + instance + "/simplified-tags");
  std::cout << "Orthanc GET /instances/" << instance << "/simplified-tags: NumberOfFrames " << tags["NumberOfFrames"]
            << ", SOPClassUID " << tags["SOPClassUID"] << "\n";
  EXPECT_EQ(tags["NumberOfFrames"], "3");
  EXPECT_EQ(tags["SOPClassUID"], "1.2.840.10008.5.1.4.1.1.3.1");
  EXPECT_EQ(rest(archive.http_port, "/instances/" + instance + "/frames").size(), 3u);

  const std::map<std::string, std::string> before = recording_files(rec);
  const std::string closed = "ORTHANC@127.0.0.1:" + std::to_string(free_port());
  struct refusal {
    const char* name;
    std::vector<std::string> options;
    std::string said;
    std::string retry;
  };
  const refusal refusals[] = {
      {"a calling AE title it does not know",
       {"--pacs", archive.address(), "--calling-ae", "STRANGER"},
       "refused the association: it does not accept our calling AE title \"STRANGER\"",
       "--pacs " + archive.address() + " --calling-ae STRANGER"},
      {"an AE title it does not have",
       {"--pacs", "PACS" + archive.address().substr(7)},
       "refused the association: its AE title is not \"PACS\"",
       "--pacs PACS" + archive.address().substr(7)},
      {"a port nobody listens on",
       {"--pacs", closed},
       "cannot reach ORTHANC at 127.0.0.1:" + closed.substr(18) + ": Connection refused",
       "--pacs " + closed},
  };
  for (const refusal& r : refusals) {
    std::vector<std::string> args = {"store", rec};
    args.insert(args.end(), r.options.begin(), r.options.end());
    const client_run run = run_client(args, work);
    EXPECT_EQ(run.status, 1) << r.name << ": " << run.err;
    EXPECT_NE(run.err.find(r.said), std::string::npos) << r.name << ": " << run.err;
    EXPECT_NE(run.err.find("the recording in " + rec + " is kept as it was. To try again: probe_client store " + rec +
                           " " + r.retry),
              std::string::npos)
        << r.name << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << r.name << ": one line says it all\n" << run.err;
    EXPECT_TRUE(run.out.empty()) << r.name << ": " << run.out;
    EXPECT_TRUE(recording_files(rec) == before) << r.name << ": the recording changed";
  }
  EXPECT_EQ(rest(archive.http_port, "/instances").size(), 1u);
  // Trying again as the message says stores it (the archive keeps the one instance it has).
  const client_run again = run_client({"store", rec, "--pacs", archive.address()}, work);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(rest(archive.http_port, "/instances").size(), 1u);
}

// An archive that refuses the file itself answers a status: DCMTK's dcmqrscp with a storage
// quota smaller than the file refuses it as out of resources, A700.
TEST_F(DicomProcess, AFullArchiveRefusesWithItsStatusAndTheRecordingStays) {
  if (!installed(dcmqrscp)) SKIP_WITHOUT_TOOL(dcmqrscp + std::string(" is missing (Debian's dcmtk)"));
  const std::string rec = scan();
  const std::string db = work + "/qr";
  fs::create_directories(db);
  const uint16_t port = free_port();
  std::ofstream(work + "/dcmqrscp.cfg") << "NetworkTCPPort = " << port
                                        << "\nMaxPDUSize = 16384\nMaxAssociations = 4\n"
                                           "HostTable BEGIN\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
                                           "AETable BEGIN\nFULL " << db << " RW (9, 100kb) ANY\nAETable END\n";
  const pid_t archive = fork();
  if (archive == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = open((work + "/dcmqrscp.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    execl(dcmqrscp, dcmqrscp, "-c", (work + "/dcmqrscp.cfg").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // It listens once it has read its configuration.
  for (int k = 0; k < 100; ++k) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::map<std::string, std::string> before = recording_files(rec);
  const std::string pacs = "FULL@127.0.0.1:" + std::to_string(port);
  const client_run run = run_client({"store", rec, "--pacs", pacs}, work);
  kill(archive, SIGTERM);
  wait_client(archive, 20000);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("FULL at 127.0.0.1:" + std::to_string(port) + " refused to store " + rec +
                         "/bmode.dcm: status A700, out of resources"),
            std::string::npos)
      << run.err << file_text(work + "/dcmqrscp.log");
  EXPECT_NE(run.err.find("To try again: probe_client store " + rec + " --pacs " + pacs), std::string::npos) << run.err;
  EXPECT_TRUE(recording_files(rec) == before) << "the recording changed";
}

// The live view with --pacs: each recording is a series of the view's one study, and Store sends
// the last one; with the archive gone, Store says so and how to try again.
TEST_F(DicomProcess, TheLiveViewStoresEachRecordingAsASeriesOfOneStudy) {
  if (!orthanc_installed()) SKIP_WITHOUT_TOOL(orthanc_binary + std::string(" is missing (Debian's orthanc)"));
  orthanc_archive archive;
  ASSERT_TRUE(archive.start(work + "/orthanc")) << file_text(work + "/orthanc/orthanc.log");
  const uint16_t port = start_view({"--pacs", archive.address(), "--patient-id", "VIEW-1"});
  ASSERT_NE(port, 0);
  const std::map<std::string, std::string> own = {{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  // A store may wait on its archive.
  auto post_here = [&](const std::string& target, const std::string& body = "") {
    return post(port, target, body, own, 150);
  };

  const http_reply early = post_here("/api/store");
  EXPECT_EQ(early.status, 409u) << early.body;
  EXPECT_NE(early.body.find("nothing recorded yet"), std::string::npos) << early.body;
  ASSERT_EQ(post_here("/api/start").status, 200u);
  wait_state(port, [](const nlohmann::json& s) { return s["run"].is_object() && s["run"]["lines_received"] > 20; });
  std::vector<std::string> dirs;
  for (int k = 0; k < 2; ++k) {
    const http_reply started = post_here("/api/record", R"({"record": true})");
    ASSERT_EQ(started.status, 200u) << started.body;
    wait_state(port, [](const nlohmann::json& s) { return s["recording"]["lines"] > 3 * 16; });
    const http_reply ended = post_here("/api/record", R"({"record": false})");
    ASSERT_EQ(ended.status, 200u) << ended.body;
    dirs.push_back(ended.json()["recording"]["last"]["dir"]);
    const http_reply stored = post_here("/api/store");
    EXPECT_EQ(stored.status, 200u) << stored.body;
    EXPECT_EQ(stored.json()["stored"], true) << stored.body;
    EXPECT_NE(stored.json()["message"].get<std::string>().find("stored " + dirs.back() + "/bmode.dcm"), std::string::npos)
        << stored.body;
  }
  // The state reaches the pages every half second.
  const nlohmann::json s = wait_state(port, [](const nlohmann::json& s) { return s["dicom"]["store"]["state"] == "stored"; });
  EXPECT_EQ(s["dicom"]["pacs"], "ORTHANC at 127.0.0.1:" + std::to_string(archive.dicom_port)) << s["dicom"].dump();
  EXPECT_EQ(s["dicom"]["store"]["state"], "stored") << s["dicom"].dump();
  EXPECT_EQ(s["dicom"]["last_file"]["dir"], dirs.back()) << s["dicom"].dump();

  const nlohmann::json studies = rest(archive.http_port, "/studies");
  ASSERT_EQ(studies.size(), 1u) << "one study for the view: " << studies.dump();
  const nlohmann::json study = rest(archive.http_port, "/studies/" + studies[0].get<std::string>());
  EXPECT_EQ(study["PatientMainDicomTags"]["PatientID"], "VIEW-1");
  ASSERT_EQ(study["Series"].size(), 2u) << study.dump(2);
  std::set<uint64_t> frames_stored, sweeps_recorded;
  for (const auto& id : study["Series"]) {
    const nlohmann::json series = rest(archive.http_port, "/series/" + id.get<std::string>());
    ASSERT_EQ(series["Instances"].size(), 1u);
    const nlohmann::json tags =
        rest(archive.http_port, "/instances/" + series["Instances"][0].get<std::string>() + "/simplified-tags");
    frames_stored.insert(std::stoull(tags["NumberOfFrames"].get<std::string>()));
  }
  for (const std::string& dir : dirs) sweeps_recorded.insert(read_meta(dir)["sweeps_complete"].get<uint64_t>());
  EXPECT_EQ(frames_stored, sweeps_recorded) << "a frame per whole sweep of each recording";

  archive.stop();
  const std::map<std::string, std::string> before = recording_files(dirs.back());
  const http_reply gone = post_here("/api/store");
  EXPECT_EQ(gone.status, 502u) << gone.body;
  const std::string error = gone.json()["error"];
  EXPECT_NE(error.find("cannot reach ORTHANC at 127.0.0.1:" + std::to_string(archive.dicom_port)), std::string::npos)
      << error;
  EXPECT_NE(error.find("To try again: probe_client store " + dirs.back() + " --pacs " + archive.address()),
            std::string::npos)
      << error;
  EXPECT_TRUE(recording_files(dirs.back()) == before) << "the recording changed";
  EXPECT_EQ(wait_state(port, [](const nlohmann::json& s) {
              return s["dicom"]["store"]["state"] == "unreachable";
            })["dicom"]["store"]["state"],
            "unreachable");

  interrupt_view();
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// A replay's Store sends the recording it plays, as it is, to the archive; a recording cut off
// has no bmode.dcm to send, and Store says so and how to make it.
TEST_F(DicomProcess, AReplayStoresTheRecordingItPlays) {
  if (!orthanc_installed()) SKIP_WITHOUT_TOOL(orthanc_binary + std::string(" is missing (Debian's orthanc)"));
  orthanc_archive archive;
  ASSERT_TRUE(archive.start(work + "/orthanc")) << file_text(work + "/orthanc/orthanc.log");
  const std::string rec = scan({"--patient-id", "REPLAY-7"});
  const std::string cut_off = work + "/cut-off";
  fs::copy(rec, cut_off, fs::copy_options::recursive);
  fs::remove(cut_off + "/bmode.dcm");
  const std::map<std::string, std::string> before = recording_files(rec);

  uint16_t port = start_replay(rec, {"--pacs", archive.address()});
  ASSERT_NE(port, 0);
  const http_reply stored = post(port, "/api/store", "", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  ASSERT_EQ(stored.status, 200u) << stored.body;
  EXPECT_NE(stored.json()["message"].get<std::string>().find("stored " + rec + "/bmode.dcm"), std::string::npos)
      << stored.body;
  interrupt_view();
  const nlohmann::json instances = rest(archive.http_port, "/instances");
  ASSERT_EQ(instances.size(), 1u) << instances.dump();
  const nlohmann::json tags = rest(archive.http_port, "/instances/" + instances[0].get<std::string>() + "/simplified-tags");
  EXPECT_EQ(tags["PatientID"], "REPLAY-7");
  EXPECT_EQ(tags["NumberOfFrames"], "3");
  EXPECT_TRUE(recording_files(rec) == before) << "the replayed recording changed";

  port = start_replay(cut_off, {"--pacs", archive.address()});
  ASSERT_NE(port, 0);
  const http_reply none = post(port, "/api/store", "", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(none.status, 409u) << none.body;
  EXPECT_NE(none.body.find("has no bmode.dcm (a recording cut off: probe_client finish " + cut_off + " makes it)"),
            std::string::npos)
      << none.body;
  interrupt_view();
  EXPECT_EQ(rest(archive.http_port, "/instances").size(), 1u) << "nothing more was sent";
}

// The page's Store button in chromium (tests/browser/store_test.mjs): Start, Record, Stop
// recording and Store, and the page says the recording was stored; the archive holds it.
TEST_F(DicomProcess, ThePagesStoreButtonStoresTheLastRecording) {
  if (const std::string why = node_missing(); !why.empty()) SKIP_WITHOUT_TOOL(why);
  if (!orthanc_installed()) SKIP_WITHOUT_TOOL(orthanc_binary + std::string(" is missing (Debian's orthanc)"));
  orthanc_archive archive;
  ASSERT_TRUE(archive.start(work + "/orthanc")) << file_text(work + "/orthanc/orthanc.log");
  const uint16_t port = start_view({"--pacs", archive.address()});
  ASSERT_NE(port, 0);
  const tool_run page = run_tool({"/usr/bin/env", "node", probe_dicom_store_page_script, "--url",
                                  "http://127.0.0.1:" + std::to_string(port) + "/", "--modules", probe_node_modules},
                                 work, "store_page");
  if (page.status == 77) SKIP_WITHOUT_TOOL(page.output);
  std::cout << page.output;
  EXPECT_EQ(page.status, 0) << page.output << file_text(work + "/view.err");
  EXPECT_EQ(rest(archive.http_port, "/instances").size(), 1u);
}

}  // namespace
