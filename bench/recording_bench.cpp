// What a recording costs per line, and what reading one back costs: the recording sink against
// the bare write of each row it must make (the rest is its share: the times, the headers once a
// sweep, meta.json about once a second), and the reader's rows by index, with the memory it holds
// whatever the recording's size.
//
//   build/bench/recording_bench [DIR] [FRAMES]     (default: a directory under /tmp, 100000 frames)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "link/client_settings.h"
#include "receive/client_sweep.h"
#include "receive/receive_pipeline.h"
#include "sinks/recording/recording.h"
#include "sinks/recording/recording_files.h"
#include "sinks/recording/recording_reader.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

// This thread's processor time in seconds: what the work costs, without the waits a disk that
// cannot keep up with the writes imposes.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// The resident memory of this process, in MB.
double rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : (fs::temp_directory_path() / "recording-bench").string();
  const uint64_t frames = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  fs::remove_all(root);
  fs::create_directories(root);
  // The start-up defaults: 64 lines of 1024 points, 16 bits (2050 bytes a frame).
  probe_settings s = probe_settings_defaults();
  s.data[start] = 1;
  const run_info info = run_info_of(s);
  std::vector<uint8_t> frame(info.frame_size, 0x11);

  // The bare rows: one write each, as the sink must make.
  {
    const unique_fd dir = dir_open(root);
    const unique_fd bare = file_create(dir.get(), "bare.npy");
    const auto t = clock_type::now();
    const double cpu = cpu_seconds();
    for (uint64_t k = 0; k < frames; ++k)
      if (!write_all(bare.get(), frame.data(), frame.size())) return 1;
    std::printf("bare write of each row:     %8.2f us a line, %6.2f us of processor time\n",
                seconds_since(t) / frames * 1e6, (cpu_seconds() - cpu) / frames * 1e6);
  }
  // Its pages leave the cache with it, so that the next run finds the disk as this one did.
  fs::remove(root + "/bare.npy");

  const std::string rec_dir = root + "/rec";
  fs::create_directories(rec_dir);
  recording_options o;
  o.dir = rec_dir;
  std::string error;
  auto rec = recording::open(dir_open(rec_dir), o, info, {}, &error);
  if (!rec) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const auto t = clock_type::now();
  const double cpu = cpu_seconds();
  for (uint64_t k = 0; k < frames; ++k) {
    frame[0] = static_cast<uint8_t>(sequence_line(k, info.lines));
    rec->take_line({0, k, frame.data(), clock_type::now()});
  }
  const double sink_s = seconds_since(t), sink_cpu = cpu_seconds() - cpu;
  std::printf("recording sink, per line:   %8.2f us a line, %6.2f us of processor time (%llu frames, %.0f MB, %llu sweeps)\n",
              sink_s / frames * 1e6, sink_cpu / frames * 1e6, static_cast<unsigned long long>(frames), frames * frame.size() / 1e6,
              static_cast<unsigned long long>(rec->sweeps_complete()));
  rec.reset();  // left as a kill would not: headers and times up to the last row

  const double before = rss_mb();
  const auto opened = recording_reader::open(rec_dir, &error);
  if (!opened) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> row(opened->row_bytes());
  double sum = 0;
  const auto r = clock_type::now();
  for (uint64_t k = 0; k < opened->rows(); ++k) {
    if (!opened->row(k, row.data())) return 1;
    sum += opened->time(k).value_or(0) + row[0];
  }
  const double read_s = seconds_since(r);
  std::printf("reader, row and time:       %8.2f us a row; memory held: %.1f MB more for a %.0f MB recording (%g)\n",
              read_s / opened->rows() * 1e6, rss_mb() - before, frames * frame.size() / 1e6, sum > 0 ? 1.0 : 0.0);
  fs::remove_all(root);
  return 0;
}
