// Line pacing as the receiving computer sees it: the mean line period of an 8-bit and a 16-bit
// emulated run, and the time from the start frame's reply to the first frame of those runs and of
// a measured one, each against the figure the settings call for (the homing for the first frame,
// and for an emulated run also the measured run's first frame). Prints the ratios; 1.000 is
// exact, above it the firmware is slow.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "process_harness.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr double step_us = 2 * 450.0;  // mode 0 at the fastest speed the driver allows
constexpr double homing_us = 1024 * step_us + step_us + 2 * 100.0;
constexpr double first_pause_us = 881.0;  // 60 degrees over 63 lines at 3 turns per second
constexpr double snapped_pause_us = 1800.0;  // two steps of 0.3515625 degrees at 1.0850694 turns/s

bool write_column_image(const std::string& dir) {
  std::string row;
  for (int c = 0; c < 64; ++c) row += std::to_string(c + 1) + (c < 63 ? " " : "\n");
  FILE* f = std::fopen((dir + "/image_hand.txt").c_str(), "w");
  if (!f) return false;
  for (int i = 0; i < 16384; ++i) std::fputs(row.c_str(), f);
  std::fclose(f);
  return true;
}

// The firmware's working directory, removed with what it holds when the benchmark ends.
struct scratch_directory {
  std::string path;
  scratch_directory() {
    char pattern[] = "/tmp/probe-pacing-XXXXXX";
    if (mkdtemp(pattern)) path = pattern;
  }
  ~scratch_directory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;
};

struct run_timing {
  double first_frame_us = 0;          // from the start frame's reply
  std::vector<double> arrivals_us;    // of each frame on 7539, from the first
};

// Starts a run with `pairs` (and start), receives `frames` frames on 7539 while 7540 is drained
// beside it, and stops the run.
bool time_run(firmware_process* fw, int control, std::initializer_list<std::pair<int, int>> pairs,
              size_t frame_bytes, size_t frames, run_timing* timing) {
  const int listen_1 = listen_tcp(test_stream_port_1);
  const int listen_2 = listen_tcp(test_stream_port_2);
  if (listen_1 < 0 || listen_2 < 0) return false;
  settings_frame reply{};
  if (!exchange(control, make_frame(pairs), &reply)) return false;
  const auto started = clock_type::now();
  const int stream_1 = accept_within(listen_1, start_timeout_ms);
  const int stream_2 = accept_within(listen_2, start_timeout_ms);
  if (stream_1 < 0 || stream_2 < 0) return false;
  std::thread drain_2([stream_2] { peer_closes(stream_2, 4 * start_timeout_ms); });

  std::vector<uint8_t> frame;
  std::vector<clock_type::time_point> arrivals;
  for (size_t k = 0; k < frames; ++k) {
    if (!receive_frame(stream_1, frame_bytes, &frame, reply_timeout_ms)) break;
    arrivals.push_back(clock_type::now());
  }
  std::thread drain_1([stream_1] { peer_closes(stream_1, 4 * start_timeout_ms); });
  const size_t from = console(fw).size();
  const bool stopped = exchange(control, make_frame({{13, 0}}), &reply) &&
                       wait_console(fw, "emulator thread off", start_timeout_ms, from) != std::string::npos;
  drain_1.join();
  drain_2.join();
  for (int fd : {stream_1, stream_2, listen_1, listen_2}) close(fd);
  if (!stopped || arrivals.size() != frames) return false;

  auto us = [](clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  timing->first_frame_us = us(arrivals.front() - started);
  for (const auto& t : arrivals) timing->arrivals_us.push_back(us(t - arrivals.front()));
  return true;
}

// Mean measured period over the mean period the settings call for, the move after a line
// counting only where the sweep moves.
double period_ratio(const run_timing& timing, int L, bool moves) {
  const std::vector<int> order = sweep_order(L, timing.arrivals_us.size());
  double expected = 0;
  for (size_t k = 1; k < order.size(); ++k) {
    expected += moves ? snapped_pause_us : first_pause_us;
    if (moves && order[k] != order[k - 1]) expected += 2 * step_us;
  }
  return timing.arrivals_us.back() / expected;
}

}  // namespace

int main() {
  // Declared before the firmware, so that it outlives it.
  const scratch_directory dir;
  if (dir.path.empty() || !write_column_image(dir.path)) {
    std::fprintf(stderr, "cannot write the image file\n");
    return 1;
  }
  firmware_process fw;
  if (!start_firmware(&fw, dir.path)) {
    std::fprintf(stderr, "the firmware did not start\n");
    stop_firmware(&fw);
    return 1;
  }
  const int control = connect_control();
  settings_frame greeting{};
  if (control < 0 || !read_exact(control, greeting.data(), greeting.size())) {
    std::fprintf(stderr, "no control connection\n");
    stop_firmware(&fw);
    return 1;
  }

  constexpr int L = 64;
  // The periods from one long run of each kind; the first frame, which a loaded machine delays
  // now and then, as the best of a few starts.
  constexpr int starts = 5;
  run_timing emulated_8, emulated_16, measured_16;
  double first_8 = 1e300, first_16 = 1e300, first_measured = 1e300;
  bool ok = true;
  for (int k = 0; k < starts && ok; ++k) {
    run_timing e8, e16, m16;
    ok = time_run(&fw, control, {{2, 8}, {12, 1}, {13, 1}}, 1025, k == 0 ? 600 : 1, &e8) &&
         time_run(&fw, control, {{2, 16}, {12, 1}, {13, 1}}, 2050, k == 0 ? 300 : 1, &e16) &&
         time_run(&fw, control, {{2, 16}, {12, 0}, {13, 1}}, 2050, k == 0 ? 50 : 1, &m16);
    first_8 = std::min(first_8, e8.first_frame_us);
    first_16 = std::min(first_16, e16.first_frame_us);
    first_measured = std::min(first_measured, m16.first_frame_us);
    if (k == 0) {
      emulated_8 = e8;
      emulated_16 = e16;
      measured_16 = m16;
    }
  }
  const int status = shutdown_firmware(&fw, control);
  close(control);
  stop_firmware(&fw);
  if (!ok || status != 0) {
    std::fprintf(stderr, "a run failed (exit status %i)\n%s\n", status, console_err(&fw).c_str());
    return 1;
  }

  const double r8 = period_ratio(emulated_8, L, false);
  const double r16 = period_ratio(emulated_16, L, true);
  std::printf("8-bit emulated line period:  %8.1f us mean over %zu lines, settings call for %6.1f us: ratio %.4f\n",
              emulated_8.arrivals_us.back() / (emulated_8.arrivals_us.size() - 1), emulated_8.arrivals_us.size() - 1,
              first_pause_us, r8);
  std::printf("16-bit emulated line period: %8.1f us mean over %zu lines, settings call for %6.1f us: ratio %.4f\n",
              emulated_16.arrivals_us.back() / (emulated_16.arrivals_us.size() - 1),
              emulated_16.arrivals_us.size() - 1, emulated_16.arrivals_us.back() / r16 /
              (emulated_16.arrivals_us.size() - 1), r16);
  // An emulated run also reads the image (while the motor homes) and pauses once before line 0.
  // A measured run's first frame is the homing as this machine sleeps it, plus one capture.
  std::printf("start reply to first frame, best of %d starts; homing takes %.1f us by its figures:\n", starts,
              homing_us);
  std::printf("  8-bit emulated run:  %9.1f us: ratio %.4f to the homing, %.4f to the measured run\n", first_8,
              first_8 / homing_us, first_8 / first_measured);
  std::printf("  16-bit emulated run: %9.1f us: ratio %.4f to the homing, %.4f to the measured run\n", first_16,
              first_16 / homing_us, first_16 / first_measured);
  std::printf("  16-bit measured run: %9.1f us: ratio %.4f to the homing\n", first_measured,
              first_measured / homing_us);
  return 0;
}
