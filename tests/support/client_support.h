#pragma once

// Helpers for whole-process tests of probe_client: start the real binary with its output in
// files, wait for it, and read back what it wrote (.npy, PNG, meta.json).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

// A test tool the machine lacks (node, chromium, puppeteer-core, a DICOM tool): the test is
// skipped with the reason. Under CI (CI=true) scripts/install_deps.sh has installed every one, so
// a missing tool fails the test instead: a run cannot pass without the tests it could not run.
#define SKIP_WITHOUT_TOOL(reason)                                                  \
  do {                                                                              \
    const std::string skip_reason = (reason);                                       \
    if (ci_run()) FAIL() << skip_reason << " (CI=true: every test tool must be there)"; \
    GTEST_SKIP() << skip_reason;                                                    \
  } while (0)
bool ci_run();
// Why node cannot run the tests' scripts here (absent, or older than 18); empty when it can.
std::string node_missing();

// Generous: the suite also runs under sanitizers.
constexpr int client_timeout_ms = 180000;

std::string fresh_directory(const char* tag);
std::string file_text(const std::string& path);

// Starts probe_client with its standard output and error going to client.out and client.err in
// `dir` (or to `out_name`.out / .err). It dies with the test.
pid_t spawn_client(const std::vector<std::string>& args, const std::string& dir, const std::string& out_name = "client");
// Exit status, or -1 (after killing it) when it runs past the timeout.
int wait_client(pid_t pid, int timeout_ms);

struct client_run {
  int status;
  std::string out;
  std::string err;
};
// The port of the line "open URL_PREFIX<port>/" once `err_file` holds it and `also` (such as
// "connected to 127.0.0.1:7538"); 0 when `timeout_ms` passed first.
uint16_t wait_open_port(const std::string& err_file, const std::string& url_prefix, const std::string& also,
                        int timeout_ms);

client_run run_client(const std::vector<std::string>& args, const std::string& dir);

// A process's resident memory in MB, -1 once it is gone.
double rss_mb(pid_t pid);
// CPU seconds used so far by the threads of `pid` that `counted` takes (by thread id and name).
double threads_cpu_seconds(pid_t pid, const std::function<bool(pid_t thread, const std::string& name)>& counted);

nlohmann::json read_meta(const std::string& recording);

// Every entry of a directory with what it is: a link as where it points, a regular file as a
// checksum of its bytes, anything else as "(other)". Two listings are equal when nothing changed.
std::map<std::string, std::string> directory_listing(const std::string& dir);

// A .npy file read back without the client's writer: dtype, shape and the data bytes.
struct npy_file {
  std::string descr;
  uint64_t rows = 0, columns = 0;
  std::string data;
};
bool read_npy(const std::string& path, npy_file* npy);

struct png_grey {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  int at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return -1;
    return pixels[static_cast<size_t>(y) * width + x];
  }
};
bool read_png(const std::string& path, png_grey* image);
// The sector of a recording's bmode.png: the picture without the scale around it, where
// meta.json's bmode.picture says, as bmode.dcm's frames and the viewers hold it.
bool read_png_sector(const std::string& recording, png_grey* sector);

// A point reflector's echo is the brightest pixel (at least 160) within 15 pixels of (x, y), where
// its angle and depth put it, and lies within 5 pixels of that place. `pixel` is -1 outside.
void expect_brightest_near(const std::function<int(int, int)>& pixel, double x, double y, double angle_deg,
                           double depth_m);

// Each of the simulated phantom's point reflectors inside a recording's window is the brightest
// spot near where its angle and depth put it in bmode.png, by meta.json's geometry (line i lies i
// motor moves past the start position, one motor step from the end stop); how many the window holds.
int expect_phantom_in_bmode_png(const std::string& recording);

// Sample i of column c of the tests' image file: a saw that stays inside the 8-bit range.
int image_value(int row, int column);
// Writes that image as image_hand.txt into `dir`.
void write_image_file(const std::string& dir);
