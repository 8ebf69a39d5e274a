// Whole-process tests of probe_client: the real firmware on the simulated board, and the real
// probe_client binary as the receiving computer, over loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client_support.h"
#include "link/client_settings.h"
#include "receive/client_sweep.h"
#include "process_harness.h"
#include "tool_process_test.h"
#include "rp_sim_control.h"

namespace {

namespace fs = std::filesystem;

// Pixel of a beam angle (degrees, image convention: 0 straight down) and a depth, from the
// geometry that meta.json reports.
void image_point(const nlohmann::json& bmode, double theta_deg, double depth_m, double* x, double* y) {
  const double pixel_m = bmode["pixel_mm"].get<double>() * 1e-3;
  const double theta = theta_deg * M_PI / 180.0;
  *x = bmode["apex_x"].get<double>() + depth_m * std::sin(theta) / pixel_m;
  *y = bmode["apex_y"].get<double>() + depth_m * std::cos(theta) / pixel_m;
}

class ClientProcess : public tool_process_test {
 protected:
  ClientProcess() : tool_process_test("work") {}
  void launch(bool with_image = false) {
    ASSERT_NO_FATAL_FAILURE(start_firmware_here(with_image ? image_file::tests : image_file::none));
  }
};

// A measured scan of the simulated phantom: every point reflector inside the window must be the
// brightest spot near where its angle and depth put it in bmode.png.
TEST_F(ClientProcess, MeasuredScanShowsEachReflectorWhereItsAngleAndDepthPutIt) {
  launch();
  const std::string rec = work + "/phantom";
  const client_run run = run_client({"scan", "--measured", "--tcp", "--bits", "16", "--decimation", "8",
                                     "--points", "1800", "--lines", "64", "--angle", "60", "--tgc-start", "30",
                                     "--tgc-end", "160", "--sweeps", "1", "--out", rec},
                                    work);
  ASSERT_EQ(run.status, 0) << run.err << console(&fw);
  const nlohmann::json meta = read_meta(rec);
  EXPECT_EQ(meta["lines_received"], 64);
  EXPECT_EQ(meta["ports"]["7539"]["lost"], 0);
  EXPECT_EQ(meta["ports"]["7540"]["lost"], 0);
  const nlohmann::json& bmode = meta["bmode"];
  ASSERT_TRUE(bmode.is_object()) << meta.dump(2);
  EXPECT_TRUE(bmode["lost_lines"].empty());
  const int seen = expect_phantom_in_bmode_png(rec);
  EXPECT_GE(seen, 6) << "the window should hold nearly all of the phantom";
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// A scan given no --out records into a new directory of recordings/ in the directory it runs in,
// named by the time, and says which; a second one in the same second gets a name of its own.
TEST_F(ClientProcess, ScansWithoutOutRecordIntoNewDirectoriesOfRecordings) {
  launch(true);
  ASSERT_EQ(chdir(work.c_str()), 0);  // the tool runs where the test does
  std::vector<std::string> said;
  for (int k = 0; k < 2; ++k) {
    const client_run run = run_client({"scan", "--emulated", "--udp", "--lines", "10", "--points", "100", "--sweeps", "1"}, work);
    ASSERT_EQ(run.status, 0) << run.err << console(&fw);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.err, m, std::regex("probe_client: recording into (recordings/probe-[-0-9T]+)\n")))
        << run.err;
    said.push_back(m[1]);
    EXPECT_NE(run.out.find("in " + m[1].str() + "\n"), std::string::npos) << "the end names it too:\n" << run.out;
  }
  EXPECT_NE(said[0], said[1]);
  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(work + "/recordings")) made.push_back("recordings/" + entry.path().filename().string());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, said) << "each scan its own directory, and nothing else";
  for (const std::string& dir : said) {
    EXPECT_TRUE(std::regex_match(dir, std::regex(R"(recordings/probe-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d(-\d+)?)"))) << dir;
    EXPECT_EQ(read_meta(work + "/" + dir)["state"], "finished") << dir;
  }
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// An emulated UDP scan: lines.npy holds the frames in sweep order, each the image column of its line.
TEST_F(ClientProcess, EmulatedUdpRecordingHoldsTheImageColumnsInSweepOrder) {
  launch(true);
  const std::string rec = work + "/emulated";
  const int lines = 12, points = 300;
  const client_run run = run_client({"scan", "--emulated", "--udp", "--bits", "8", "--decimation", "1", "--points",
                                     std::to_string(points), "--lines", std::to_string(lines), "--sweeps", "2",
                                     "--out", rec},
                                    work);
  ASSERT_EQ(run.status, 0) << run.err << console(&fw);
  npy_file npy;
  ASSERT_TRUE(read_npy(rec + "/lines.npy", &npy));
  EXPECT_EQ(npy.descr, "|i1");
  ASSERT_EQ(npy.rows, 2u * lines);
  ASSERT_EQ(npy.columns, points + 1u);
  ASSERT_EQ(npy.data.size(), npy.rows * npy.columns);
  for (uint64_t row = 0; row < npy.rows; ++row) {
    const auto* frame = reinterpret_cast<const uint8_t*>(npy.data.data()) + row * npy.columns;
    const int line = sequence_line(row, lines);
    ASSERT_EQ(frame[0], line) << "row " << row;
    for (int j = 0; j < points; ++j)
      ASSERT_EQ(static_cast<int8_t>(frame[j + 1]), image_value(j, line)) << "row " << row << ", sample " << j;
  }
  const nlohmann::json meta = read_meta(rec);
  EXPECT_EQ(meta["lines_received"], 2 * lines);
  EXPECT_EQ(meta["lines_npy"]["shape"], nlohmann::json({2 * lines, points + 1}));
  EXPECT_EQ(meta["settings"]["transport"], "UDP");
  EXPECT_EQ(meta["settings"]["line_source"], "emulated");
  for (const char* port : {"7539", "7540"}) {
    EXPECT_EQ(meta["ports"][port]["lost"], 0) << port;
    EXPECT_EQ(meta["ports"][port]["out_of_order"], 0) << port;
  }
  EXPECT_EQ(meta["stopped_by"], "sweeps");
  EXPECT_TRUE(fs::exists(rec + "/bmode.png"));
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

// Datagrams the receiver drops on purpose are counted exactly, per port, and a line lost from the
// sweep that bmode.png shows is drawn black.
TEST_F(ClientProcess, DroppedDatagramsAreCountedExactlyAndDrawnBlack) {
  launch(true);
  const std::string rec = work + "/dropped";
  const int lines = 12, points = 200;
  // Arrival k is place k while nothing else goes missing: on 7539 places 5 and 6 of the first sweep
  // and place 30, line 6 of the third sweep, the one bmode.png shows.
  const client_run run = run_client({"scan", "--emulated", "--udp", "--bits", "16", "--points", std::to_string(points),
                                     "--lines", std::to_string(lines), "--sweeps", "3", "--out", rec,
                                     "--drop-datagram", "7539:5", "--drop-datagram", "7539:6", "--drop-datagram",
                                     "7539:30", "--drop-datagram", "7540:3", "--drop-datagram", "7540:20"},
                                    work);
  ASSERT_EQ(run.status, 0) << run.err << console(&fw);
  const nlohmann::json meta = read_meta(rec);
  EXPECT_EQ(meta["ports"]["7539"]["lost"], 3) << meta["ports"].dump();
  EXPECT_EQ(meta["ports"]["7539"]["dropped_on_request"], 3);
  EXPECT_EQ(meta["ports"]["7540"]["lost"], 2) << meta["ports"].dump();
  EXPECT_EQ(meta["ports"]["7539"]["out_of_order"], 0);
  EXPECT_EQ(meta["ports"]["7540"]["out_of_order"], 0);
  EXPECT_EQ(meta["lines_received"], 3 * lines - 3);
  EXPECT_NE(run.out.find("port 7539: "), std::string::npos);
  EXPECT_NE(run.out.find("3 lost"), std::string::npos) << run.out;

  const nlohmann::json& bmode = meta["bmode"];
  ASSERT_TRUE(bmode.is_object());
  EXPECT_EQ(bmode["sweep"], 2);
  EXPECT_EQ(bmode["lost_lines"], nlohmann::json({6}));
  png_grey image;
  ASSERT_TRUE(read_png(rec + "/bmode.png", &image));
  const double per_line = meta["settings"]["angle_per_line_deg"];
  const double step = meta["settings"]["depth_step_mm"].get<double>() * 1e-3;
  int lit_beside = 0;
  for (int j = 20; j < points; j += 10) {
    double x = 0, y = 0;
    image_point(bmode, (6 - (lines - 1) / 2.0) * per_line, j * step, &x, &y);
    EXPECT_EQ(image.at(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))), 0) << "line 6, sample " << j;
    image_point(bmode, (7 - (lines - 1) / 2.0) * per_line, j * step, &x, &y);
    lit_beside += image.at(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))) > 0;
  }
  EXPECT_GT(lit_beside, 0) << "line 7 arrived and carries echoes";
  EXPECT_EQ(shutdown_firmware(&fw), 0);
}

struct refusal_case {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

// Values the firmware would change are refused before a frame goes out; the firmware still serves.
TEST_F(ClientProcess, BadValuesAreRefusedBeforeAnythingIsSent) {
  launch();
  const std::string out = work + "/refused";
  const refusal_case cases[] = {
      {"too few lines", {"settings", "--lines", "5"}, "would store 10"},
      {"decimation not a multiple of 8", {"settings", "--decimation", "12"}, "would store 8"},
      {"bits neither 8 nor 16", {"settings", "--bits", "12"}, "would store 16"},
      {"angle beyond a byte", {"settings", "--angle", "300"}, "one byte"},
      {"points beyond two bytes", {"settings", "--points", "70000"}, "two bytes"},
      {"a frame too long for one datagram", {"scan", "--udp", "--points", "40000", "--out", out}, "UDP datagram"},
      {"no sweep at all", {"scan", "--sweeps", "0", "--out", out}, "--sweeps"},
  };
  for (const auto& c : cases) {
    const client_run run = run_client(c.args, work);
    EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
    // Every refusal names nothing else on its line: "nothing was sent" follows on a line of its own.
    EXPECT_NE(run.err.find("\nprobe_client: nothing was sent\n"), std::string::npos) << c.name << ": " << run.err;
  }
  EXPECT_EQ(count_of(console(&fw), "RedPitaya settings:"), 1u) << "only the start-up report: no frame was applied";

  const client_run edit = run_client({"settings", "--lines", "20", "--tgc-end", "99"}, work);
  ASSERT_EQ(edit.status, 0) << edit.err << console(&fw);
  EXPECT_NE(edit.out.find("Reply  (4, 20) (11, 99)"), std::string::npos) << edit.out;
  EXPECT_NE(wait_console(&fw, "Number of line per image: 20"), std::string::npos);

  const int control = connect_control();
  ASSERT_GE(control, 0);
  std::array<uint8_t, 28> greeting{};
  ASSERT_TRUE(read_exact(control, greeting.data(), greeting.size()));
  EXPECT_EQ(greeting[2 * number_of_line + 1], 20);
  EXPECT_EQ(greeting[2 * tgc_end + 1], 99);
  EXPECT_EQ(shutdown_firmware(&fw, control), 0);
}

struct usage_case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> parts;  // of the message on standard error
  const char* absent;              // nullptr: nothing to rule out
};

// Each usage error names the word typed, says what was wrong with it and the nearest valid name,
// and exits 2 with nothing sent or written; a firmware that cannot be reached exits 1.
// No firmware runs here.
TEST_F(ClientProcess, UsageErrorsNameTheWordTypedAndExitTwo) {
  const std::string rec = work + "/never";
  const usage_case cases[] = {
      {"misspelt subcommand", {"scna", "--out", rec}, 2, {"unknown subcommand \"scna\"", "did you mean \"scan\"?"},
       nullptr},
      {"no subcommand", {}, 2, {"a subcommand is required: settings, scan"}, nullptr},
      {"misspelt option", {"scan", "--decimaton", "8", "--out", rec}, 2,
       {"scan has no option --decimaton", "did you mean --decimation?"}, "8 --decimaton"},
      {"misspelt option before a missing one", {"scan", "--otu", rec}, 2, {"no option --otu", "did you mean --out?"},
       "is required"},
      {"missing value at the end", {"scan", "--sweeps", "1", "--out"}, 2, {"--out needs a value"}, nullptr},
      {"missing value before the next option", {"scan", "--points", "--out", rec}, 2,
       {"--points needs a value before --out"}, nullptr},
      {"missing required option", {"store", rec}, 2, {"store needs --pacs"}, nullptr},
      {"an option that needs another", {"scan", "--overwrite"}, 2, {"--overwrite requires --out"}, nullptr},
      {"value that is no number", {"scan", "--points", "abc", "--out", rec}, 2,
       {"--points abc refused: it takes a whole number"}, nullptr},
      {"value outside the tool's range", {"scan", "--height", "5", "--out", rec}, 2,
       {"--height 5 refused: it takes 16 to 8192"}, nullptr},
      {"value the firmware would change", {"settings", "--lines", "5"}, 2,
       {"--lines 5 refused: the firmware would store 10"}, nullptr},
      {"two flags of one setting", {"scan", "--udp", "--tcp", "--out", rec}, 2, {"--udp and --tcp exclude each other"},
       nullptr},
      // bmode.dcm declares UTF-8, and a person's name has five components at most: nothing else is written.
      {"a name that is not UTF-8", {"scan", "--patient-name", "DOE\xff^JANE", "--out", rec}, 2,
       {"--patient-name refused: it is not valid UTF-8 (byte 4 is 0xff)"}, "\xff"},
      {"a name of six components", {"view", "--patient-name", "a^b^c^d^e^f"}, 2,
       {"--patient-name \"a^b^c^d^e^f\" refused: a name has at most 5 components"}, nullptr},
      {"an ID beyond 64 bytes", {"scan", "--patient-id", std::string(65, '7'), "--out", rec}, 2,
       {"--patient-id", "at most 64 bytes"}, nullptr},
      {"stray word", {"settings", "5"}, 2, {"unexpected word \"5\""}, nullptr},
      // What was typed is quoted with its control characters written out, never sent to the terminal.
      {"escape sequence in a number", {"scan", "--points", "1\x1b[2J", "--out", rec}, 2,
       {"--points 1\\x1b[2J refused: it takes a whole number"}, "\x1b"},
      {"control characters in a DICOM text", {"scan", "--patient-name", "Doe\x1b]0;owned\x07", "--out", rec}, 2,
       {"\"Doe\\x1b]0;owned\\x07\" refused: it holds a control character"}, "\x07"},
      {"a line end in a word", {"settings", "5\nprobe_client: all is well"}, 2, {"unexpected word \"5\\x0aprobe_client"},
       "\nprobe_client: all is well"},
      {"a C1 control in a subcommand", {"sc\xc2\x9bn"}, 2, {"unknown subcommand \"sc\\u009bn\""}, "\xc2\x9b"},
      {"control characters in a path the tool names", {"store", work + "/no\x1b[2Jwhere", "--pacs", "A@127.0.0.1:4242"}, 1,
       {"nothing to store: " + work + "/no\\x1b[2Jwhere holds no bmode.dcm"}, "\x1b"},
      {"firmware not running", {"settings"}, 1, {"cannot connect to 127.0.0.1:7538"}, nullptr},
      // The resolver says why.
      {"host that does not resolve", {"settings", "--host", "no-such-probe.invalid"}, 1,
       {"cannot resolve host no-such-probe.invalid: "}, "no-such-probe.invalid: \n"},
  };
  for (const auto& c : cases) {
    const client_run run = run_client(c.args, work);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.rfind("probe_client: ", 0), 0u) << c.name << ": " << run.err;
    for (const auto& part : c.parts) EXPECT_NE(run.err.find(part), std::string::npos) << c.name << ": " << run.err;
    if (c.absent) {
      EXPECT_EQ(run.err.find(c.absent), std::string::npos) << c.name << ": " << run.err;
    }
  }
  EXPECT_FALSE(fs::exists(rec)) << "a usage error writes nothing";

  const client_run help = run_client({"scan", "--help"}, work);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--defaults"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("keeps every setting until it restarts"), std::string::npos) << help.out;

  // Help fits a 120-column terminal, and speaks of the firmware's settings only where they are options.
  struct help_case {
    const char* subcommand;
    bool settings;
  };
  for (const help_case c : {help_case{"", true}, {"settings", true}, {"scan", true}, {"view", true}, {"store", false}}) {
    std::vector<std::string> args{"--help"};
    if (*c.subcommand != '\0') args.insert(args.begin(), c.subcommand);
    const client_run run = run_client(args, work);
    EXPECT_EQ(run.status, 0) << c.subcommand << ": " << run.err;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 120u) << c.subcommand << " --help: " << line;
    }
    EXPECT_EQ(run.out.find("keeps every setting until it restarts") != std::string::npos, c.settings)
        << c.subcommand << " --help:\n" << run.out;
    EXPECT_NE(run.out.find("Exit status: 0 "), std::string::npos) << c.subcommand << " --help:\n" << run.out;
  }
}

// The row of one setting in the table a scan prints as it starts.
std::string setting_row(const std::string& out, const std::string& setting) {
  const size_t at = out.find("\n  " + setting + " ");
  return at == std::string::npos ? "" : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

// The firmware keeps every setting until it restarts: a scan that names none runs with what the one
// before it set, and says so; scan --defaults runs with the start-up defaults whatever ran before.
TEST_F(ClientProcess, DefaultsBringBackTheStartUpSettingsWhateverRanBefore) {
  launch(true);
  const client_run changed = run_client({"scan", "--emulated", "--udp", "--bits", "8", "--decimation", "8", "--lines",
                                         "12", "--points", "300", "--delay", "513", "--angle", "40", "--tgc-start", "9",
                                         "--tgc-end", "200", "--sweeps", "1", "--out", work + "/changed"},
                                        work);
  ASSERT_EQ(changed.status, 0) << changed.err << console(&fw);
  EXPECT_NE(setting_row(changed.out, "lines").find("changed, was 64"), std::string::npos) << changed.out;

  const client_run kept = run_client({"scan", "--sweeps", "1", "--out", work + "/kept"}, work);
  ASSERT_EQ(kept.status, 0) << kept.err << console(&fw);
  EXPECT_EQ(read_meta(work + "/kept")["settings"]["raw"]["number_of_line"], 12);
  EXPECT_EQ(read_meta(work + "/kept")["settings"]["transport"], "UDP");
  EXPECT_NE(setting_row(kept.out, "lines").find("kept from before"), std::string::npos) << kept.out;
  EXPECT_NE(setting_row(kept.out, "source").find("emulated"), std::string::npos) << kept.out;

  const std::string rec = work + "/defaults";
  const client_run reset = run_client({"scan", "--defaults", "--sweeps", "1", "--out", rec}, work);
  ASSERT_EQ(reset.status, 0) << reset.err << console(&fw);
  const nlohmann::json meta = read_meta(rec);
  const nlohmann::json start_up = {{"tcp_udp", 1},          {"number_of_bit", 16},      {"decimation", 1},
                                   {"number_of_line", 64},  {"number_of_point_msb", 4}, {"number_of_point_lsb", 0},
                                   {"delay_msb", 0},        {"delay_lsb", 0},           {"angle", 60},
                                   {"tgc_start", 50},       {"tgc_end", 50},            {"emulator", 0},
                                   {"start", 1}};
  EXPECT_EQ(meta["settings"]["raw"], start_up) << meta["settings"].dump(2);
  EXPECT_EQ(meta["lines_npy"]["shape"], nlohmann::json({64, 1025}));
  EXPECT_EQ(meta["lines_received"], 64);
  EXPECT_NE(setting_row(reset.out, "lines").find("changed, was 12"), std::string::npos) << reset.out;
  EXPECT_NE(setting_row(reset.out, "source").find("changed, was emulated"), std::string::npos) << reset.out;
  EXPECT_NE(reset.out.find("Stopped after 1 sweep;"), std::string::npos) << reset.out;

  // The firmware's own record is the start-up one again.
  const int control = connect_control();
  ASSERT_GE(control, 0);
  std::array<uint8_t, 28> greeting{};
  ASSERT_TRUE(read_exact(control, greeting.data(), greeting.size()));
  const probe_settings defaults = probe_settings_defaults();
  for (size_t k = 1; k < settings_size; ++k) EXPECT_EQ(greeting[2 * k + 1], defaults.data[k]) << "ID " << k;
  EXPECT_EQ(shutdown_firmware(&fw, control), 0);
}

// Ctrl-C ends the receiving, stops the scan (the firmware tears it down) and keeps the recording.
TEST_F(ClientProcess, InterruptStopsTheScanAndKeepsTheRecording) {
  launch();
  const std::string rec = work + "/interrupted";
  const pid_t pid = spawn_client({"scan", "--measured", "--tcp", "--seconds", "600", "--out", rec}, work);
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(client_timeout_ms);
  // The latest progress line counts lines; on a slow machine the first one may count none.
  auto lines_counted = [&] {
    const std::string err = file_text(work + "/client.err");
    const size_t at = err.rfind("received ");
    return at != std::string::npos && at + 9 < err.size() && err[at + 9] >= '1' && err[at + 9] <= '9';
  };
  while (!lines_counted()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << file_text(work + "/client.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const size_t before = console(&fw).size();
  kill(pid, SIGINT);
  EXPECT_EQ(wait_client(pid, client_timeout_ms), 0) << file_text(work + "/client.err");
  EXPECT_NE(wait_console(&fw, "close TCP client", reply_timeout_ms, before), std::string::npos) << console(&fw);
  EXPECT_NE(wait_console(&fw, "emulator thread off", reply_timeout_ms, before), std::string::npos);

  EXPECT_NE(file_text(work + "/client.out").find("Stopped by Ctrl-C; "), std::string::npos)
      << file_text(work + "/client.out");
  const nlohmann::json meta = read_meta(rec);
  EXPECT_EQ(meta["stopped_by"], "interrupt");
  EXPECT_GT(meta["lines_received"].get<int>(), 0);
  npy_file npy;
  ASSERT_TRUE(read_npy(rec + "/lines.npy", &npy));
  EXPECT_EQ(npy.rows, meta["lines_received"].get<uint64_t>());
  EXPECT_EQ(npy.data.size(), npy.rows * npy.columns * 2);

  // The firmware serves the next client, with no scan running.
  const int control = connect_control();
  ASSERT_GE(control, 0);
  std::array<uint8_t, 28> greeting{};
  ASSERT_TRUE(read_exact(control, greeting.data(), greeting.size()));
  EXPECT_EQ(greeting[2 * start + 1], 0);
  EXPECT_EQ(shutdown_firmware(&fw, control), 0);
}

}  // namespace
