/*
 * Runs the client binary as a child process, reads back the files it leaves and checks the
 * simulated reflectors in its picture. A run goes from spawn_client through wait_client, and only
 * then does run_client read the two output files. The readers for text, .npy and meta.json go
 * through file_text, which gives an empty string for a file it cannot open, so a missing file
 * shows up as a failed check or parse further on. The picture check takes its geometry from
 * read_meta, its pixels from read_png, and hands each predicted place to expect_brightest_near.
 */
#include "client_support.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client_paths.h"
#include "rp_sim_control.h"
#include "probe_paths.h"

namespace fs = std::filesystem;

// Only the exact text "true" counts; "1", "TRUE" or an unset variable all mean a local run.
bool ci_run() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string node_missing() {
  std::string version;
  if (FILE* out = popen("node --version 2>/dev/null", "r")) {
    char text[64] = "";
    if (std::fgets(text, sizeof text, out) != nullptr) version = text;
    pclose(out);
  }
  // rfind from position 0 is a starts-with test. It also catches the empty string left when the
  // shell found no node, so the code below can rely on a leading 'v'.
  if (version.rfind('v', 0) != 0) return "node is not installed (scripts/install_deps.sh installs nodejs and npm)";
  version.erase(version.find_last_not_of("\n") + 1);
  // atoi starts after the 'v' and stops at the first dot: "v16.20.2" gives 16 and is refused,
  // "v18.0.0" gives 18 and passes.
  if (std::atoi(version.c_str() + 1) < 18) return "node " + version + " is older than 18, which the tests' scripts need";
  return "";
}

// mkdtemp overwrites the X's inside `pattern`, so the same string is then the path of the new
// directory. Empty on failure; removing the directory is left to the caller.
std::string fresh_directory(const char* tag) {
  std::string pattern = (fs::temp_directory_path() / (std::string("probe-client-") + tag + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The child opens the output files itself, so they may not exist yet when this returns. The caller
// owns the pid and must reap it, normally with wait_client.
pid_t spawn_client(const std::vector<std::string>& args, const std::string& dir, const std::string& out_name) {
  const std::string out = dir + "/" + out_name + ".out", err = dir + "/" + out_name + ".err";
  const pid_t pid = fork();
  if (pid == 0) {
    // Linux sends this signal when the thread that forked ends, not just the process, so spawn
    // from a thread that outlives the client.
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies takes its client with it
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    // A cross build's tool runs through its emulator (qemu-arm), as its firmware does.
    std::vector<std::string> text;
    // Splits the emulator command at blanks into separate arguments. With no words in it, the
    // client's path becomes argv[0] and runs directly.
    std::istringstream emulator(probe_emulator);
    for (std::string word; emulator >> word;) text.push_back(word);
    text.push_back(probe_client_path);
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers point into the strings of `text`, so `text` must not change between here and
    // execv.
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv failed; 127 is what a shell gives for a command it cannot find.
    // _exit skips the exit handlers and unflushed buffers that fork copied from the test.
    _exit(127);
  }
  return pid;
}

// Polls so that it can give up at the deadline. A client that exits with 3 gives 3; one killed by
// signal 11 gives 128 + 11 = 139. The pid is reaped here, so wait for each client once.
int wait_client(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    // This comes before the deadline test, so a client that ended during the last sleep still has
    // its real status reported.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon; it keeps a zombie from staying
      // behind.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A second run in the same directory truncates the first one's client.out and client.err.
client_run run_client(const std::vector<std::string>& args, const std::string& dir) {
  const int status = wait_client(spawn_client(args, dir), client_timeout_ms);
  return {status, file_text(dir + "/client.out"), file_text(dir + "/client.err")};
}

// The kernel gives VmRSS in kB and stod stops at the unit: "VmRSS: 20480 kB" becomes 20.0. A
// zombie has no such line and also gives -1.
double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// Only threads alive now are listed, so the sum can fall between two calls when a counted thread
// ends.
double threads_cpu_seconds(pid_t pid, const std::function<bool(pid_t thread, const std::string& name)>& counted) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = file_text((task.path() / "comm").string());
    // The kernel ends comm with a newline; without this, `counted` could not compare names
    // exactly.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (!counted(static_cast<pid_t>(std::stol(task.path().filename().string())), name)) continue;
    const std::string stat = file_text((task.path() / "stat").string());
    // The thread's name stands in parentheses and may itself hold blanks or parentheses, so fields
    // are counted from the last one.
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;  // the thread ended meanwhile
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string field;
    // The text after ") " begins with field 3, hence the start of k. At 100 ticks a second, a
    // utime of 250 and a stime of 50 add 3 seconds.
    for (int k = 3; k <= 15 && fields >> field; ++k)
      if (k == 14 || k == 15) total += std::stod(field) / tick;  // utime, stime
  }
  return total;
}

// Throws when the file is missing or malformed, as empty text is not valid JSON.
nlohmann::json read_meta(const std::string& recording) {
  return nlohmann::json::parse(file_text(recording + "/meta.json"));
}

std::map<std::string, std::string> directory_listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Must come first: is_regular_file follows links and would report a link to a file as that
    // file.
    if (e.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      const std::string bytes = file_text(e.path().string());
      // std::hash promises equal results only within one run of a program, so don't store listings
      // or compare them across processes.
      out[name] = std::to_string(std::hash<std::string>{}(bytes)) + ":" + std::to_string(bytes.size());
    } else {
      out[name] = "(other)";
    }
  }
  return out;
}

bool read_npy(const std::string& path, npy_file* npy) {
  const std::string bytes = file_text(path);
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) return false;
  // The header's length is little-endian: bytes 0x76 0x00 give 118, so the data starts at 10 + 118
  // = 128.
  const size_t header_length = static_cast<uint8_t>(bytes[8]) | (static_cast<uint8_t>(bytes[9]) << 8);
  const std::string header = bytes.substr(10, header_length);
  const size_t d = header.find("'descr': '");
  const size_t s = header.find("'shape': (");
  if (d == std::string::npos || s == std::string::npos) return false;
  npy->descr = header.substr(d + 10, 3);
  unsigned long long r = 0, c = 0;
  const char* shape = header.c_str() + s + 10;
  // sscanf returns how many numbers it converted: "64, 1024)" gives 2, while "1024,)" stops after
  // 1 and goes to the one-column case.
  if (std::sscanf(shape, "%llu, %llu)", &r, &c) != 2) {
    // A 1-D array, (rows,): one column.
    if (std::sscanf(shape, "%llu,)", &r) != 1) return false;
    c = 1;
  }
  npy->rows = r, npy->columns = c;
  npy->data = bytes.substr(10 + header_length);
  return true;
}

bool read_png(const std::string& path, png_grey* image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return false;
  // Set between begin and finish: begin fills in the file's own format, and finish converts to the
  // one asked for here, one byte per pixel.
  png.format = PNG_FORMAT_GRAY;
  image->width = static_cast<int>(png.width);
  image->height = static_cast<int>(png.height);
  image->pixels.resize(PNG_IMAGE_SIZE(png));
  // A row stride of 0 packs the rows without gaps, which png_grey::at relies on.
  return png_image_finish_read(&png, nullptr, image->pixels.data(), 0, nullptr) != 0;
}

bool read_png_sector(const std::string& recording, png_grey* sector) {
  png_grey png;
  if (!read_png(recording + "/bmode.png", &png)) return false;
  const nlohmann::json box = nlohmann::json::parse(file_text(recording + "/meta.json"), nullptr, false)["bmode"]["picture"];
  if (!box.is_object()) return false;
  const int x0 = box["x"], y0 = box["y"];
  sector->width = box["width"], sector->height = box["height"];
  // Keeps png.at from returning -1 in the copy below, where the cast would turn it into a white
  // 255.
  if (x0 < 0 || y0 < 0 || x0 + sector->width > png.width || y0 + sector->height > png.height) return false;
  sector->pixels.clear();
  for (int y = 0; y < sector->height; ++y)
    for (int x = 0; x < sector->width; ++x) sector->pixels.push_back(static_cast<uint8_t>(png.at(x0 + x, y0 + y)));
  return true;
}

// A window that holds no reflector adds no failure, so callers should check the returned count
// too.
int expect_phantom_in_bmode_png(const std::string& recording) {
  const nlohmann::json meta = read_meta(recording);
  const nlohmann::json& settings = meta["settings"];
  const nlohmann::json& bmode = meta["bmode"];
  png_grey image;
  if (!bmode.is_object() || !read_png(recording + "/bmode.png", &image)) {
    ADD_FAILURE() << recording << " holds no bmode.png";
    return 0;
  }
  const double per_line = settings["angle_per_line_deg"];
  const double motor_step = per_line / settings["motor_steps_per_line"].get<double>();
  const int lines = settings["lines_per_image"];
  const double first_depth = settings["first_depth_mm"].get<double>() * 1e-3;
  // The first point lies at first_depth itself, so n points span n - 1 steps.
  const double last_depth =
      first_depth + (settings["points_per_line"].get<int>() - 1) * settings["depth_step_mm"].get<double>() * 1e-3;
  const double pixel_m = bmode["pixel_mm"].get<double>() * 1e-3;
  int seen = 0;
  for (const rp_sim_reflector& r : rp_sim_phantom()) {
    // Solves angle = motor_step + line * per_line for a fractional line number.
    const double line = (r.angle - motor_step) / per_line;
    if (line < 0 || line > lines - 1 || r.depth < first_depth || r.depth > last_depth) continue;
    ++seen;
    const double theta = (line - (lines - 1) / 2.0) * per_line * M_PI / 180.0;
    const double x = bmode["apex_x"].get<double>() + r.depth * std::sin(theta) / pixel_m;
    const double y = bmode["apex_y"].get<double>() + r.depth * std::cos(theta) / pixel_m;
    expect_brightest_near([&image](int px, int py) { return image.at(px, py); }, x, y, r.angle, r.depth);
  }
  return seen;
}

// The remainder is 0 to 250, so values run from -125 to 125; row 1, column 2 gives 25 - 125 =
// -100. Row and column must not be negative, since C++ remainders keep the sign.
int image_value(int row, int column) { return (row * 3 + column * 11) % 251 - 125; }

void write_image_file(const std::string& dir) {
  std::string text;
  // The longest entry is "-125" and its separator, 5 characters, so the text never has to grow.
  text.reserve(16384 * 64 * 5);
  for (int row = 0; row < 16384; ++row) {
    for (int column = 0; column < 64; ++column) {
      text += std::to_string(image_value(row, column));
      text += column == 63 ? '\n' : ' ';
    }
  }
  // The temporary stream closes at the end of this statement, so the file is flushed before the
  // function returns.
  std::ofstream(dir + "/image_hand.txt") << text;
}

void expect_brightest_near(const std::function<int(int, int)>& pixel, double x, double y, double angle_deg,
                           double depth_m) {
  const int cx = static_cast<int>(std::lround(x)), cy = static_cast<int>(std::lround(y));
  // Starting at -1 with a strict comparison, pixels outside the picture never win, and of equal
  // ones the first in row order stays.
  int best = -1, bx = 0, by = 0;
  constexpr int search = 15;
  for (int dy = -search; dy <= search; ++dy)
    for (int dx = -search; dx <= search; ++dx)
      if (const int v = pixel(cx + dx, cy + dy); v > best) best = v, bx = cx + dx, by = cy + dy;
  EXPECT_GE(best, 160) << "reflector at " << angle_deg << " deg, " << depth_m << " m";
  // Measured from the unrounded place: a spot 3 pixels right and 4 down is exactly 5 away and
  // passes.
  EXPECT_LE(std::hypot(bx - x, by - y), 5.0)
      << "reflector at " << angle_deg << " deg, " << depth_m << " m: expected near " << x << ", " << y
      << ", brightest at " << bx << ", " << by;
}

// Rereads the whole file every 20 ms and looks at least once, even with a timeout of 0.
uint16_t wait_open_port(const std::string& err_file, const std::string& url_prefix, const std::string& also,
                        int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string line = "open " + url_prefix;
  do {
    const std::string err = file_text(err_file);
    const size_t at = err.find(line);
    unsigned port = 0;
    if (at != std::string::npos && std::sscanf(err.c_str() + at + line.size(), "%u/", &port) == 1 &&
        err.find(also) != std::string::npos)
      return static_cast<uint16_t>(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}
