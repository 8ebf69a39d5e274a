/*
 * Checks whether a sweep can be drawn and how large its picture would be, then draws and encodes
 * it on one worker thread. The engine's loop runs the checks and hands over a single job under the
 * mutex; the worker takes it out, works without the lock and calls the reply from its own thread.
 * The busy flag guards the one job slot: make() raises it and the worker lowers it just before
 * replying, so a call in between could overwrite a job not yet taken.
 */
#include "view/snapshot.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "view/web_checks.h"
#include "view/web_requests.h"

namespace {

// Pictures give way to the receive loop and the live page when the computer is busy.
constexpr int snapshot_niceness = 10;

api_response refusal(unsigned status, const std::string& message) {
  return {status, "application/json", error_json(message)};
}

}  // namespace

std::string snapshot_unavailable(const sweep_image* sweep, int points) {
  if (sweep == nullptr) return "no line has arrived yet: start a scan first";
  if (points >= 2) return "";
  return "the lines hold " + std::to_string(points) + (points == 1 ? " point" : " points") +
         ": a picture needs at least 2 points per line (set points to 2 or more)";
}

int snapshot_width(const sector_geometry& g, int height) {
  if (g.lines < 1 || g.points < 1 || height < 2) return 0;
  // The bounding box of the sector and its apex, as scan_convert frames it.
  const double r_min = g.first_depth_m, r_max = g.first_depth_m + (g.points - 1) * g.depth_step_m;
  // The edges lie half a line outside the outer lines, so that these keep their full width.
  const double first = line_angle_deg(g, -0.5), last = line_angle_deg(g, g.lines - 0.5);
  double x_min = 0, x_max = 0, y_min = 0, y_max = 0;
  const auto include = [&](double theta_deg, double r) {
    const double theta = theta_deg * M_PI / 180.0;
    x_min = std::min(x_min, r * std::sin(theta)), x_max = std::max(x_max, r * std::sin(theta));
    y_min = std::min(y_min, r * std::cos(theta)), y_max = std::max(y_max, r * std::cos(theta));
  };
  for (const double r : {r_min, r_max}) {
    include(first, r);
    include(last, r);
  }
  // An arc reaches furthest where it crosses an axis, which the corners miss: from -45 to 45
  // degrees at 0.1 m the corners reach y = 0.071, the axis at 0 degrees y = 0.1.
  for (double axis = -360.0; axis <= 360.0; axis += 90.0)
    if (axis > first && axis < last) include(axis, r_max);
  // Pixels are square, sized by the height: in that sector a height of 101 gives 1 mm pixels, and
  // the 141.4 mm of width become 142 + 1 = 143 columns.
  const double pixel = (y_max - y_min) > 1e-9 ? (y_max - y_min) / (height - 1) : 1e-4;
  return std::clamp(static_cast<int>(std::ceil((x_max - x_min) / pixel)) + 1, 1, 8 * height);
}

std::string snapshot_too_large(const sector_geometry& g, int height) {
  const long long width = snapshot_width(g, height);
  if (width * height <= max_snapshot_pixels) return "";
  return "height=" + std::to_string(height) + " makes a picture of " + std::to_string(width) + " x " +
         std::to_string(height) + " pixels of this sector; a snapshot holds at most " +
         std::to_string(max_snapshot_pixels) + " pixels: ask for a smaller height";
}

snapshot_maker::snapshot_maker() : thread_([this] { serve(); }) {}

snapshot_maker::~snapshot_maker() {
  {
    // Set under the lock, so that the worker cannot miss it between testing its condition and
    // going to sleep.
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void snapshot_maker::make(const sector_geometry& g, sweep_image sweep, const bmode_options& options,
                          std::function<void(api_response)> reply) {
  busy_.store(true);
  {
    const std::lock_guard<std::mutex> hold(lock_);
    job_ = job{g, std::move(sweep), options, std::move(reply)};
  }
  wake_.notify_all();
}

void snapshot_maker::serve() {
  pthread_setname_np(pthread_self(), "probe_snapshot");
  // Linux keeps the niceness per thread: with the thread's id only this thread gives way, not the
  // whole process.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), getpriority(PRIO_PROCESS, 0) + snapshot_niceness);
  for (;;) {
    job j;
    {
      std::unique_lock<std::mutex> hold(lock_);
      // Stopping does not drop a stored job: it is made first, and the thread leaves on the next
      // pass, when there is none.
      wake_.wait(hold, [this] { return stopping_ || job_; });
      if (!job_) return;
      j = std::move(*job_);
      job_.reset();
    }
    std::string png;
    const std::string problem = encode_png(bmode_image(j.geometry, j.sweep.samples, j.sweep.present, j.options), &png);
    api_response answer = problem.empty() ? api_response{200, "image/png", std::move(png)}
                                          : refusal(500, "the PNG could not be made: " + problem);
    // Free before answering: the next request may come as soon as the answer is out.
    j.sweep = {};
    busy_.store(false);
    j.reply(std::move(answer));
  }
}
