// probe_client: the receiving computer's side of the probe. `settings` shows and edits the
// firmware's settings; `scan` runs a scan and keeps what arrives as a recording directory.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "bmode.h"
#include "client_settings.h"
#include "client_sweep.h"
#include "npy.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr int connect_timeout_ms = 10000;
constexpr int reply_timeout_ms = 10000;
// After the stop request: how long the firmware may take to finish its line and tear down.
constexpr int teardown_timeout_ms = 15000;
// Over UDP nothing marks the teardown: the run is taken as over after this much silence.
constexpr int udp_quiet_ms = 1000;

// Counts SIGINT and SIGTERM during a scan: the first asks for an orderly stop, a second gives up
// the wait for the teardown.
std::atomic<int> interrupts{0};
// A signal handler may touch an atomic only if it is lock-free; otherwise it could wait for a lock
// that the interrupted code holds.
static_assert(std::atomic<int>::is_always_lock_free);

void on_interrupt(int) { interrupts.fetch_add(1); }

void fail(const std::string& message) { std::fprintf(stderr, "probe_client: %s\n", message.c_str()); }

// Measured on the steady clock, so setting the system time does not upset a timeout.
int elapsed_ms(steady::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count());
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // strftime has no field for milliseconds, so they are the remainder of the time since the epoch:
  // 1234567 ms gives 567, printed as ".567Z".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char full[80];
  std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(ms));
  return full;
}

bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  const auto since = steady::now();
  for (;;) {
    // The time left shrinks with each interrupted poll, and is held at 0 because a negative
    // timeout would make poll wait without limit.
    const int left = std::max(0, timeout_ms - elapsed_ms(since));
    const int ready = poll(&p, 1, left);
    // Ctrl-C does not cut a reply short: once a start has gone out, the receive loop must still
    // run to send the stop.
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Connects to the control port; -1 with a message on failure.
int connect_control(const std::string& host) {
  addrinfo hints{};
  // The name is resolved to IPv4 alone, which matches the AF_INET socket made below.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(probe_control_port);
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    fail("cannot resolve host " + host);
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Non-blocking while connecting, so that connect_timeout_ms bounds the attempt and not the
  // system's own limit.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  int result = connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (result != 0 && errno == EINPROGRESS && wait_fd(fd, POLLOUT, connect_timeout_ms)) {
    // The socket turns writable on success and on failure alike; SO_ERROR holds the result, 0 when
    // connected.
    socklen_t length = sizeof result;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length);
  } else if (result != 0) {
    // errno still at EINPROGRESS means the wait ran out, which is reported as a timeout.
    result = errno != EINPROGRESS ? errno : ETIMEDOUT;
  }
  if (result != 0) {
    fail("cannot connect to " + host + ":" + port + ": " + std::strerror(result) + " (is the firmware running?)");
    close(fd);
    return -1;
  }
  // Back to blocking: from here on reads are bounded by poll or ask for MSG_DONTWAIT themselves.
  fcntl(fd, F_SETFL, 0);
  const int one = 1;
  // Sends a small command at once; Nagle's algorithm could otherwise keep it until earlier data is
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool read_exact(int fd, uint8_t* buffer, size_t length, int timeout_ms) {
  size_t got = 0;
  const auto since = steady::now();
  while (got < length) {
    // One deadline covers all `length` bytes: if 7000 of 10000 ms are gone, the next wait lasts at
    // most 3000.
    if (!wait_fd(fd, POLLIN, std::max(0, timeout_ms - elapsed_ms(since)))) return false;
    const ssize_t n = recv(fd, buffer + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A stream that closes before `length` bytes came is a failure, even with part of the buffer
    // filled.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool send_frame(int fd, const frame_bytes& frame) {
  // With MSG_NOSIGNAL a connection that is gone shows as a false result; a SIGPIPE would end the
  // program before the recording is closed.
  return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

std::string frame_text(const frame_bytes& frame) {
  std::string text;
  for (size_t k = 0; k < settings_size; ++k) {
    // Pairs of (0, 0) fill up a frame and carry nothing to show.
    if (frame[2 * k] == 0 && frame[2 * k + 1] == 0) continue;
    text += "(" + std::to_string(frame[2 * k]) + ", " + std::to_string(frame[2 * k + 1]) + ") ";
  }
  return text.empty() ? "(nothing)" : text;
}

// Reads and parses the greeting that opens every control connection.
bool read_greeting(int fd, const std::string& host, probe_settings* settings) {
  frame_bytes greeting{};
  if (!read_exact(fd, greeting.data(), greeting.size(), reply_timeout_ms)) {
    fail("no greeting from " + host + ":7538 (another control client may hold the firmware; it serves one at a time)");
    return false;
  }
  // The whole frame is parsed before *settings is written, so a failed read leaves the caller's
  // record as it was.
  const auto parsed = parse_greeting(greeting);
  if (!parsed) {
    fail("the first 28 bytes from " + host + ":7538 are not a settings greeting: " + frame_text(greeting));
    return false;
  }
  *settings = *parsed;
  return true;
}

// Sends a command and reads its echo; the firmware sends back exactly what it received.
bool command(int fd, const frame_bytes& frame, frame_bytes* reply) {
  if (!send_frame(fd, frame)) {
    fail(std::string("cannot send the settings frame: ") + std::strerror(errno));
    return false;
  }
  if (!read_exact(fd, reply->data(), reply->size(), reply_timeout_ms)) {
    fail("no reply to the settings frame");
    return false;
  }
  // A differing reply is a warning and no failure: the callers go on from the frame they sent, not
  // from this reply.
  if (*reply != frame) std::fprintf(stderr, "probe_client: the reply differs from the frame sent\n");
  return true;
}

// The options named after the settings, shared by both subcommands.
struct setting_options {
  // Empty means not asked for: no pair goes out and the firmware keeps its value. A 0 is a value
  // like any other, as for the delay.
  std::optional<int64_t> lines, points, delay, decimation, angle, tgc_start, tgc_end, bits;
  bool udp = false, tcp = false, emulated = false, measured = false;
};

void add_setting_options(CLI::App* app, setting_options* o) {
  app->add_option("--lines", o->lines, "lines per image (10..255)");
  app->add_option("--points", o->points, "points (samples) per line (0..65535)");
  app->add_option("--delay", o->delay, "samples after the trigger at which a line begins (0..65535)");
  app->add_option("--decimation", o->decimation, "ADC decimation: 1 or a multiple of 8 up to 248");
  app->add_option("--angle", o->angle, "sector angle in degrees (10..255)");
  app->add_option("--tgc-start", o->tgc_start, "TGC level at the start of a line, in 1/255 V (0..255)");
  app->add_option("--tgc-end", o->tgc_end, "TGC level at the end of a line, in 1/255 V (0..255)");
  app->add_option("--bits", o->bits, "bits per sample: 8 or 16");
  auto* udp = app->add_flag("--udp", o->udp, "line frames over UDP");
  auto* tcp = app->add_flag("--tcp", o->tcp, "line frames over TCP");
  // The parser turns down a command line with both flags, so requests_of can settle the value by
  // looking at one of them.
  udp->excludes(tcp);
  auto* emulated = app->add_flag("--emulated", o->emulated, "lines emulated from image_hand.txt");
  auto* measured = app->add_flag("--measured", o->measured, "lines measured with the ADC");
  emulated->excludes(measured);
}

// The order here becomes the order of the pairs in the frame. With everything asked for, eight
// settings take one pair and the points and the delay take two each, 12 in all, which leaves room
// for start and end among the 14.
std::vector<setting_request> requests_of(const setting_options& o) {
  std::vector<setting_request> r;
  auto one = [&](const char* name, Settings_ID id, const std::optional<int64_t>& v) {
    if (v) r.push_back({name, id, *v, false});
  };
  auto two = [&](const char* name, Settings_ID id, const std::optional<int64_t>& v) {
    if (v) r.push_back({name, id, *v, true});
  };
  if (o.udp || o.tcp) r.push_back({o.udp ? "--udp" : "--tcp", tcp_udp, o.udp ? 0 : 1, false});
  one("--bits", number_of_bit, o.bits);
  one("--decimation", decimation, o.decimation);
  one("--lines", number_of_line, o.lines);
  two("--points", number_of_point_msb, o.points);
  two("--delay", delay_msb, o.delay);
  one("--angle", angle, o.angle);
  one("--tgc-start", tgc_start, o.tgc_start);
  one("--tgc-end", tgc_end, o.tgc_end);
  if (o.emulated || o.measured) r.push_back({o.emulated ? "--emulated" : "--measured", emulator, o.emulated ? 1 : 0, false});
  return r;
}

// Both subcommands call this before they connect, so a refused option never reaches the firmware.
// It goes through all requests instead of stopping at the first refusal, so one run shows each of
// them.
bool check_all(const std::vector<setting_request>& requests) {
  bool good = true;
  for (const auto& r : requests) {
    const std::string problem = check_request(r);
    if (!problem.empty()) {
      fail(problem);
      good = false;
    }
  }
  if (!good) fail("nothing was sent");
  return good;
}

// ---- settings ----

int run_settings(const std::string& host, const setting_options& o, bool stop, bool end_firmware) {
  const auto requests = requests_of(o);
  if (!check_all(requests)) return 2;
  auto pairs = request_pairs(requests);
  // Start and end come after the settings because pairs take effect in their order in the frame.
  if (stop) pairs.emplace_back(static_cast<uint8_t>(start), 0);
  if (end_firmware) pairs.emplace_back(static_cast<uint8_t>(end), 1);

  const int fd = connect_control(host);
  if (fd < 0) return 1;
  probe_settings settings;
  if (!read_greeting(fd, host, &settings)) {
    close(fd);
    return 1;
  }
  std::printf("Settings of the probe at %s:\n%s", host.c_str(), describe_settings(settings).c_str());
  // Without options this only shows the greeting's settings and sends no frame.
  if (!pairs.empty()) {
    // Always has a value: at most 12 pairs of settings plus start and end make 14, the limit of a
    // frame.
    const frame_bytes frame = *build_frame(pairs);
    frame_bytes reply{};
    if (!command(fd, frame, &reply)) {
      close(fd);
      return 1;
    }
    std::printf("\nSent   %s\nReply  %s\n", frame_text(frame).c_str(), frame_text(reply).c_str());
    // The new state is worked out with the firmware's edit rules on the local copy; it is not read
    // back from the probe.
    apply_frame(&settings, frame);
    if (end_firmware) std::printf("\nThe firmware shuts down.\n");
    else std::printf("\nSettings now in force:\n%s", describe_settings(settings).c_str());
  }
  close(fd);
  return 0;
}

// ---- scan ----

struct scan_options {
  // Sweeps and seconds exclude each other on the command line; with neither, run_scan takes one
  // sweep.
  std::optional<int64_t> sweeps;
  std::optional<double> seconds;
  std::string out;
  float range_db = 50.0f;
  int height = 600;
  int first_line_timeout_s = 30;
  std::vector<std::string> skip;  // "PORT:INDEX", datagrams to drop on arrival (tests)
};

// What one stream port needs during a scan. Over TCP fd stays -1 until the firmware connects to
// the listener; over UDP it is the bound socket from the start. At the end of a stream `closed` is
// set while fd stays open, so a port that has ended can be told from one that never connected.
struct port_state {
  uint16_t port = 0;
  int listener = -1;  // TCP only
  int fd = -1;        // the stream, or the UDP socket
  bool closed = false;
  frame_cutter cutter;
  line_tracker tracker;
  uint64_t arrivals = 0;  // frames of the right size, in order of arrival
  uint64_t skipped = 0;
  std::set<uint64_t> skip;
};

int open_listener(uint16_t port, bool tcp) {
  const int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  const int one = 1;
  // Lets a new run bind the port while connections of the previous one still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Room for bursts while the terminal or the disk holds the receiver up.
  const int buffer = 8 << 20;
  // 8 << 20 asks for 8388608 bytes, though the system may grant less. Over TCP it is set on the
  // listener before any connection, because accepted sockets inherit it.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Bound to all interfaces, as the firmware opens the line streams towards this computer. Only
  // TCP has a listen step; a UDP socket can receive once bound.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || (tcp && listen(fd, 2) != 0)) {
    fail("cannot " + std::string(tcp ? "listen on TCP" : "bind UDP") + " port " + std::to_string(port) + ": " +
         std::strerror(errno) + " (is another receiver running?)");
    close(fd);
    return -1;
  }
  return fd;
}

// The settings for meta.json: the raw bytes under their ID names, next to the figures derived from
// them, so a reader needs no edit rules or motor data to place the samples. A TGC byte counts in
// 1/255 V, so 51 gives 0.2 V.
nlohmann::json settings_json(const probe_settings& s) {
  const line_window w = probe_window(s);
  const sweep_angles a = probe_angles(s);
  static const char* names[settings_size] = {"na",          "tcp_udp",     "number_of_bit",       "decimation",
                                             "number_of_line", "number_of_point_msb", "number_of_point_lsb",
                                             "delay_msb",   "delay_lsb",   "angle",               "tgc_start",
                                             "tgc_end",     "emulator",    "start"};
  nlohmann::json raw;
  // Starts at 1 because byte 0 is no setting.
  for (size_t k = 1; k < settings_size; ++k) raw[names[k]] = s.data[k];
  return {
      {"raw", raw},
      {"transport", probe_is_tcp(s) ? "TCP" : "UDP"},
      {"bits", probe_is_16_bit(s) ? 16 : 8},
      {"line_source", probe_is_emulated(s) ? "emulated" : "measured"},
      {"lines_per_image", a.lines},
      {"points_per_line", probe_points(s)},
      {"delay_samples", probe_delay(s)},
      {"adc_decimation", effective_decimation(s)},
      {"sampling_rate_mhz", 1.0 / w.sample_period_us},
      {"window_start_us", w.start_us},
      {"window_length_us", w.length_us},
      {"first_depth_mm", w.first_depth_m * 1e3},
      {"depth_step_mm", w.depth_step_m * 1e3},
      {"sector_angle_asked_deg", s.data[angle]},
      {"motor_steps_per_line", a.steps_per_line},
      {"angle_per_line_deg", a.per_line_deg},
      {"sector_swept_deg", a.sector_deg},
      {"tgc_start_v", s.data[tgc_start] / 255.0},
      {"tgc_end_v", s.data[tgc_end] / 255.0},
  };
}

// Frames dropped on request never reach the tracker, so they have a count of their own beside its
// figures.
nlohmann::json port_json(const port_state& p) {
  return {{"received", p.tracker.received},
          {"lost", p.tracker.lost},
          {"out_of_order", p.tracker.out_of_order},
          {"bad_frames", p.tracker.bad},
          {"dropped_on_request", p.skipped}};
}

// Runs one scan from the checks to the files. The order matters: options are checked before
// connecting, the frame length is worked out before the ports open, and ports, lines.npy and
// signal handlers are ready before the start goes out, since lines may arrive right after it.
// Returns 2 for refused input, 1 for a failure or a scan without a line, and 0 otherwise.
int run_scan(const std::string& host, const setting_options& o, const scan_options& so) {
  const auto requests = requests_of(o);
  if (!check_all(requests)) return 2;
  if (so.sweeps && *so.sweeps < 1) {
    fail("--sweeps must be at least 1; nothing was sent");
    return 2;
  }
  // Written as "not above 0" rather than "at most 0", so that a NaN is refused as well; --range-db
  // below is tested the same way.
  if (so.seconds && !(*so.seconds > 0)) {
    fail("--seconds must be above 0; nothing was sent");
    return 2;
  }
  if (!(so.range_db > 0)) {
    fail("--range-db must be above 0; nothing was sent");
    return 2;
  }
  std::map<uint16_t, std::set<uint64_t>> skips;
  for (const auto& text : so.skip) {
    unsigned port = 0;
    unsigned long long index = 0;
    if (std::sscanf(text.c_str(), "%u:%llu", &port, &index) != 2 || (port != 7539 && port != 7540)) {
      fail("--drop-datagram wants PORT:INDEX with PORT 7539 or 7540, not " + text);
      return 2;
    }
    // The index counts from 0: 7539:0 drops the first frame of the right size on that port. A set
    // makes a repeated index count once.
    skips[static_cast<uint16_t>(port)].insert(index);
  }
  // 0 means no limit on sweeps, so that with --seconds the time alone decides.
  const int64_t sweeps_wanted = so.sweeps.value_or(so.seconds ? 0 : 1);

  const int control = connect_control(host);
  if (control < 0) return 1;
  probe_settings settings;
  if (!read_greeting(control, host, &settings)) {
    close(control);
    return 1;
  }
  // Taken from the greeting, before the record is brought forward to the settings of this scan.
  const bool was_running = settings.data[start] == 1;
  auto pairs = request_pairs(requests);
  const frame_bytes settings_frame = *build_frame(pairs);
  // The requested settings are applied to the local copy first. Transport, sample width and frame
  // length are thus known before anything is sent, and the ports can be set up to match.
  apply_frame(&settings, settings_frame);
  const bool tcp = probe_is_tcp(settings);
  const bool sixteen = probe_is_16_bit(settings);
  const size_t frame_length = frame_size(settings);
  const int lines = settings.data[number_of_line];
  const int points = static_cast<int>(probe_points(settings));
  // At 16 bits 40000 points make 40001 elements or 80002 bytes, too many for a datagram; at 8 bits
  // the 40001 bytes fit.
  if (!tcp && frame_length > udp_payload_max) {
    fail("a line frame of " + std::to_string(frame_length) + " bytes does not fit one UDP datagram (" +
         std::to_string(udp_payload_max) + " bytes at most): the firmware's sends would all fail; "
         "use fewer points, 8 bits or --tcp. Nothing was sent");
    close(control);
    return 2;
  }

  frame_bytes reply{};
  // Done before the ports open, so that lines of the earlier scan do not end up in this recording.
  if (was_running) {
    std::fprintf(stderr, "probe_client: a scan is running (left by an earlier client): stopping it first\n");
    if (!command(control, *build_frame({{static_cast<uint8_t>(start), 0}}), &reply)) return 1;
    sleep(2);  // its teardown: the line in progress, the endpoints, the board
  }

  port_state ports[2];
  for (int k = 0; k < 2; ++k) {
    ports[k].port = probe_stream_ports[k];
    ports[k].cutter.frame_size = frame_length;
    ports[k].tracker = tracker_create(lines);
    ports[k].skip = skips[ports[k].port];
    const int fd = open_listener(ports[k].port, tcp);
    if (fd < 0) {
      // Closes the ports opened before this one; the descriptor is in `listener` over TCP and in
      // `fd` over UDP.
      for (int j = 0; j < k; ++j) close(tcp ? ports[j].listener : ports[j].fd);
      close(control);
      return 1;
    }
    (tcp ? ports[k].listener : ports[k].fd) = fd;
  }
  // Sets the descriptors to -1, so a second call does nothing.
  auto close_ports = [&] {
    for (auto& p : ports) {
      if (p.fd >= 0) close(p.fd);
      if (p.listener >= 0) close(p.listener);
      p.fd = p.listener = -1;
    }
  };

  std::error_code error;
  std::filesystem::create_directories(so.out, error);
  npy_writer npy;
  const std::string npy_path = (std::filesystem::path(so.out) / "lines.npy").string();
  // If the directory could not be made, npy_open is not tried, and the message carries the
  // system's reason.
  if (error || !npy_open(&npy, npy_path, sixteen, frame_elements(settings))) {
    fail("cannot write " + npy_path + (error ? ": " + error.message() : ""));
    close_ports();
    close(control);
    return 1;
  }
  sweep_store store = sweep_store_create(lines, points);
  // One buffer reused for each line, so no memory is allocated per frame.
  std::vector<float> samples(static_cast<size_t>(points));

  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // Installed before the start goes out: from then on Ctrl-C leads to a stop request, where the
  // default action would end the program and leave the probe scanning.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // Start: the settings and the start flag in one frame, applied in order.
  pairs.emplace_back(static_cast<uint8_t>(start), 1);
  const std::string start_time = utc_now();
  // At most 12 pairs of settings and the start make 13, so build_frame has a value here.
  if (!command(control, *build_frame(pairs), &reply)) {
    // The start may have been applied all the same: never leave a scan running behind us.
    send_frame(control, *build_frame({{static_cast<uint8_t>(start), 0}}));
    npy_close(&npy);
    close_ports();
    close(control);
    return 1;
  }
  settings.data[start] = 1;
  std::fprintf(stderr, "probe_client: scan started: %d lines of %d points, %d bits over %s, %s\n", lines, points,
               sixteen ? 16 : 8, tcp ? "TCP" : "UDP", probe_is_emulated(settings) ? "emulated" : "measured");

  bool recording = true;
  bool stop_sent = false;
  std::string stopped_by;
  uint64_t after_stop = 0;
  std::vector<uint8_t> control_bytes;
  // Empty until a line arrives. --seconds counts from this moment, so the time the probe takes to
  // begin does not shorten the recording.
  std::optional<steady::time_point> first_frame;
  auto last_frame = steady::now();
  const auto started = steady::now();
  auto stop_sent_at = steady::now();
  auto last_progress = steady::now();
  // Set only when the frame that ends the recording already lies beyond the wanted sweeps.
  std::optional<uint64_t> stop_place;
  const bool tty = isatty(STDERR_FILENO);

  // Takes each frame of the right size from either port. Both ports feed their trackers, so losses
  // are counted on both, but only 7539 is recorded and decides when the sweeps are complete.
  auto take_frame = [&](port_state& p, const uint8_t* frame) {
    // Counted before the skip test, so dropped frames use up an index too and later indexes do not
    // shift.
    const uint64_t arrival = p.arrivals++;
    if (p.skip.count(arrival)) {
      ++p.skipped;
      return;
    }
    last_frame = steady::now();
    if (!first_frame) first_frame = last_frame;
    const uint64_t place = tracker_receive(&p.tracker, frame_line(frame, sixteen));
    if (&p != &ports[0]) return;
    // Lines that still arrive after the decision to stop are tracked and counted, but not stored.
    if (!recording) {
      ++after_stop;
      return;
    }
    // Two sweeps of 32 lines take the places 0 to 63. Normally place 63 ends the recording further
    // down, after it is stored; if it was lost, the first place from 64 on ends it here and stays
    // out of the files.
    if (sweeps_wanted > 0 && place != no_place && place >= static_cast<uint64_t>(sweeps_wanted) * lines) {
      // The last place of the wanted sweeps was lost: this frame is the first beyond them.
      stop_place = place;
      stopped_by = "sweeps";
      recording = false;
      ++after_stop;
      return;
    }
    // Written even without a place, so lines.npy keeps lines the tracker could not place; the
    // sweep store below takes only those with one.
    npy_append(&npy, frame);
    if (place != no_place) {
      frame_samples(frame, static_cast<size_t>(points), sixteen, samples.data());
      sweep_store_add(&store, place, samples.data());
      if (sweeps_wanted > 0 && place + 1 == static_cast<uint64_t>(sweeps_wanted) * lines) {
        stopped_by = "sweeps";
        recording = false;
      }
    }
  };

  // Rewrites one line on a terminal and prints a new line each time elsewhere, as in a log file.
  auto progress = [&](bool final_line) {
    // The last rate runs to the last frame, so the wait for the teardown does not lower it. The
    // floor of 1 ms below keeps the division away from zero.
    const auto until = final_line ? last_frame : steady::now();
    const double seconds =
        std::max(1e-3, std::chrono::duration<double>(until - first_frame.value_or(started)).count());
    std::fprintf(stderr,
                 "%sreceived %llu lines (%.0f lines/s), %llu sweeps; 7539 lost %llu, out of order %llu; "
                 "7540 lost %llu, out of order %llu%s",
                 tty ? "\r" : "", static_cast<unsigned long long>(npy.rows), npy.rows / seconds,
                 static_cast<unsigned long long>(ports[0].tracker.next / lines),
                 static_cast<unsigned long long>(ports[0].tracker.lost),
                 static_cast<unsigned long long>(ports[0].tracker.out_of_order),
                 static_cast<unsigned long long>(ports[1].tracker.lost),
                 static_cast<unsigned long long>(ports[1].tracker.out_of_order), tty && !final_line ? "   " : "\n");
  };

  // One byte larger than a frame, so that an oversized datagram, which recv cuts to the buffer,
  // still shows a length other than frame_length. At least 65537 bytes, so one TCP read can take
  // many small frames.
  std::vector<uint8_t> chunk(std::max<size_t>(frame_length, 1 << 16) + 1);
  // Each pass first decides about stopping, then waits up to 200 ms, then reads what is ready.
  // After the stop request it keeps reading until the streams end, so lines under way are still
  // counted.
  for (;;) {
    // Why and whether to stop.
    if (!stop_sent) {
      // The empty() tests keep the first reason to stop; a later one does not replace it in the
      // report.
      if (interrupts.load() > 0 && stopped_by.empty()) stopped_by = "interrupt";
      // Compared in milliseconds: --seconds 2.5 ends the recording at 2500 ms after the first
      // frame.
      if (so.seconds && first_frame && elapsed_ms(*first_frame) >= *so.seconds * 1000.0 && stopped_by.empty())
        stopped_by = "seconds";
      if (!first_frame && elapsed_ms(started) > so.first_line_timeout_s * 1000 && stopped_by.empty()) {
        stopped_by = "no line frame arrived";
        fail("no line frame arrived within " + std::to_string(so.first_line_timeout_s) + " s");
      }
      // The same limit serves the first line and a gap between lines, so a stream that falls
      // silent ends the run as well.
      if (first_frame && elapsed_ms(last_frame) > so.first_line_timeout_s * 1000 && stopped_by.empty()) {
        stopped_by = "line frames stopped arriving";
        fail("no line frame for " + std::to_string(so.first_line_timeout_s) + " s");
      }
      if (tcp && stopped_by.empty() && ports[0].closed && ports[1].closed) {
        // The scan ended without us (another client stopped it, or the firmware went down).
        stopped_by = "the firmware closed the line streams";
        fail(stopped_by);
        // With both streams closed there is no scan left to stop, so no stop request is sent.
        break;
      }
      // Also catches a reason that take_frame set during the last pass. stop_sent makes the
      // request go out once, and from the next pass the other branch waits for the end.
      if (!stopped_by.empty()) {
        recording = false;
        stop_sent = true;
        stop_sent_at = steady::now();
        if (!send_frame(control, *build_frame({{static_cast<uint8_t>(start), 0}}))) {
          fail("cannot send the stop request: the firmware has gone");
          break;
        }
      }
    } else {
      // The scan has stopped once its streams close (TCP) or go quiet (UDP).
      const bool all_closed = tcp && std::all_of(std::begin(ports), std::end(ports), [](const port_state& p) {
                                return p.closed || p.fd < 0;
                              }) && (ports[0].fd >= 0 || ports[1].fd >= 0);
      // If neither stream was ever opened, nothing can close, so the wait ends 1000 ms after the
      // stop request.
      const bool never_connected = tcp && ports[0].fd < 0 && ports[1].fd < 0 && elapsed_ms(stop_sent_at) > udp_quiet_ms;
      // Silence counts from the later of the last frame and the stop request, so lines get at
      // least 1000 ms after the stop even if none had come for a while.
      const bool quiet = !tcp && elapsed_ms(std::max(last_frame, stop_sent_at)) > udp_quiet_ms;
      if (all_closed || never_connected || quiet) break;
      // The way out when the streams neither close nor go quiet: after 15 s, or at once on a
      // second Ctrl-C.
      if (elapsed_ms(stop_sent_at) > teardown_timeout_ms || interrupts.load() > 1) {
        fail("the firmware did not end its line streams after the stop request");
        break;
      }
    }

    // Built anew in each pass, as streams appear and close. role[w] describes watched[w], so an
    // entry must always be added to both lists.
    std::vector<pollfd> watched;
    std::vector<std::pair<int, int>> role;  // (port index or -1 for control, 0 stream / 1 listener)
    watched.push_back({control, POLLIN, 0});
    role.emplace_back(-1, 0);
    for (int k = 0; k < 2; ++k) {
      // A closed stream is left out: poll would report it ready without end and the loop would
      // spin.
      if (ports[k].fd >= 0 && !ports[k].closed) {
        watched.push_back({ports[k].fd, POLLIN, 0});
        role.emplace_back(k, 0);
      } else if (ports[k].listener >= 0 && ports[k].fd < 0) {
        // Watched only until its stream is there, so each port takes one connection.
        watched.push_back({ports[k].listener, POLLIN, 0});
        role.emplace_back(k, 1);
      }
    }
    // The timeout lets the loop look at its clocks several times a second even when nothing
    // arrives.
    const int ready = poll(watched.data(), watched.size(), 200);
    // An interrupted poll is no failure: ready is -1, the read loop below is skipped, and the next
    // pass sees the interrupt count.
    if (ready < 0 && errno != EINTR) {
      fail(std::string("poll: ") + std::strerror(errno));
      break;
    }
    bool control_gone = false;
    for (size_t w = 0; ready > 0 && w < watched.size(); ++w) {
      if (watched[w].revents == 0) continue;
      const auto [k, is_listener] = role[w];
      if (k < 0) {
        const ssize_t n = recv(control, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Only noted here, so that lines already waiting on the stream ports are still taken in
        // this pass before the loop ends.
        if (n <= 0) control_gone = true;  // replies to our stop are read and dropped
        continue;
      }
      port_state& p = ports[k];
      if (is_listener) {
        // If accept fails, fd stays -1 and the listener is watched again in the next pass.
        p.fd = accept(p.listener, nullptr, nullptr);
        continue;
      }
      if (tcp) {
        const ssize_t n = recv(p.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          p.closed = true;
          continue;
        }
        // TCP keeps no frame bounds: a read may end in the middle of a frame or hold several. The
        // cutter puts the bytes together and calls take_frame with whole frames.
        cutter_feed(&p.cutter, chunk.data(), static_cast<size_t>(n), [&](const uint8_t* f) { take_frame(p, f); });
      } else {
        // Empties the socket in one go, because a burst may hold many datagrams for one wakeup of
        // poll. It ends when recv has nothing more to give.
        for (;;) {
          const ssize_t n = recv(p.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
          if (n < 0) break;
          // A datagram of another size is counted as bad and gets no arrival index, so it does not
          // shift the indexes of --drop-datagram.
          if (static_cast<size_t>(n) != frame_length) tracker_bad_frame(&p.tracker);
          else take_frame(p, chunk.data());
        }
      }
    }
    if (control_gone) {
      fail("the firmware closed the control connection");
      // If a stop was already under way, its reason stands.
      if (stopped_by.empty()) stopped_by = "firmware closed the control connection";
      break;
    }
    if (elapsed_ms(last_progress) >= 1000) {
      progress(false);
      last_progress = steady::now();
    }
  }
  progress(true);
  const std::string stop_time = utc_now();
  // Close the streams only now: the firmware shuts them down itself at its teardown.
  close_ports();
  close(control);
  // From here Ctrl-C ends the program again, as nothing would look at the counter while the files
  // are written.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);

  int status = 0;
  // A failed close sets the exit status but does not end the run, so the picture and meta.json are
  // still written.
  if (!npy_close(&npy)) {
    fail("writing " + npy_path + " failed");
    status = 1;
  }

  nlohmann::json meta;
  meta["host"] = host;
  meta["start_time"] = start_time;
  meta["stop_time"] = stop_time;
  meta["stopped_by"] = stopped_by;
  meta["settings"] = settings_json(settings);
  meta["frame_bytes"] = frame_length;
  meta["lines_received"] = npy.rows;
  meta["lines_npy"] = {{"dtype", sixteen ? "int16" : "int8"},
                       {"shape", {npy.rows, frame_elements(settings)}},
                       {"port", 7539},
                       {"column_0", "line number (read it as unsigned)"}};
  // null tells a limit that was not given from one that was.
  meta["sweeps_requested"] = so.sweeps ? nlohmann::json(*so.sweeps) : nlohmann::json(nullptr);
  meta["seconds_requested"] = so.seconds ? nlohmann::json(*so.seconds) : nlohmann::json(nullptr);
  // A place that ended the recording from beyond the wanted sweeps caps the count: with 32 lines
  // and a stop at place 70, 70 / 32 gives 2, however many lines came later.
  meta["sweeps_complete"] = std::min<uint64_t>(ports[0].tracker.next, stop_place.value_or(UINT64_MAX)) / lines;
  meta["lines_after_stop"] = after_stop;
  meta["ports"] = {{"7539", port_json(ports[0])}, {"7540", port_json(ports[1])}};

  const sweep_image* sweep = last_complete_sweep(store);
  // current.sweep stays at no_place until a line has been placed; without this test an empty
  // picture would be drawn.
  if (sweep == nullptr && store.current.sweep != no_place) {
    std::fprintf(stderr, "probe_client: no sweep was completed: bmode.png shows the partial one\n");
    sweep = &store.current;
  }
  if (sweep != nullptr && points >= 2) {
    const line_window w = probe_window(settings);
    const sweep_angles a = probe_angles(settings);
    // Uses the angle the motor reaches and not the one asked for. 60 degrees over 32 lines asks
    // for 60 / 31 = 1.935 per line, which is 5.5 motor steps and snaps to 5: 1.7578 per line and
    // 54.49 degrees in all.
    const sector_geometry g{lines, points, a.per_line_deg, w.first_depth_m, w.depth_step_m};
    const grey_image image = bmode_image(g, sweep->samples, sweep->present, {so.range_db, so.height});
    const std::string png_path = (std::filesystem::path(so.out) / "bmode.png").string();
    const std::string problem = write_png(png_path, image);
    if (!problem.empty()) {
      fail("writing " + png_path + " failed: " + problem);
      status = 1;
    }
    // Lines missing from the sweep shown, by their number from 0, so a reader can tell a lost line
    // from a dark one.
    std::vector<int> absent;
    for (int k = 0; k < lines; ++k)
      if (!sweep->present[static_cast<size_t>(k)]) absent.push_back(k);
    meta["bmode"] = {{"file", "bmode.png"},       {"sweep", sweep->sweep},      {"lost_lines", absent},
                     {"range_db", so.range_db},   {"width", image.width},       {"height", image.height},
                     {"pixel_mm", image.pixel_m * 1e3}, {"apex_x", image.apex_x}, {"apex_y", image.apex_y}};
  } else {
    meta["bmode"] = nullptr;
    std::fprintf(stderr, "probe_client: no bmode.png: %s\n", points < 2 ? "lines of fewer than 2 points" : "no line arrived");
  }
  const std::string meta_path = (std::filesystem::path(so.out) / "meta.json").string();
  // Written last because it holds the size of the picture and the lines missing from it.
  std::ofstream(meta_path) << meta.dump(2) << "\n";

  std::printf("Stopped by %s after %llu lines (%llu sweeps) in %s\n", stopped_by.c_str(),
              static_cast<unsigned long long>(npy.rows), static_cast<unsigned long long>(meta["sweeps_complete"].get<uint64_t>()),
              so.out.c_str());
  for (const auto& p : ports)
    std::printf("  port %u: %llu received, %llu lost, %llu out of order, %llu bad\n", p.port,
                static_cast<unsigned long long>(p.tracker.received), static_cast<unsigned long long>(p.tracker.lost),
                static_cast<unsigned long long>(p.tracker.out_of_order), static_cast<unsigned long long>(p.tracker.bad));
  // A scan in which no line arrived fails for calling scripts, even though its files were written.
  if (!first_frame) status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Receiving computer's tool for the ultrasound probe"};
  // Exactly one subcommand is required, which lets the end of main take "not settings" as "scan".
  app.require_subcommand(1);
  std::string host = "127.0.0.1";
  app.add_option("--host", host, "address of the firmware")->capture_default_str();

  setting_options settings_opts;
  bool stop = false, end_firmware = false;
  CLI::App* settings_cmd = app.add_subcommand("settings", "show the settings; with options, change them");
  // Declared again on each subcommand and bound to the same variable, so --host may stand before
  // or after the subcommand's name.
  settings_cmd->add_option("--host", host, "address of the firmware");
  add_setting_options(settings_cmd, &settings_opts);
  settings_cmd->add_flag("--stop", stop, "stop a running scan");
  settings_cmd->add_flag("--end", end_firmware, "shut the firmware down");

  setting_options scan_settings;
  scan_options scan_opts;
  CLI::App* scan_cmd = app.add_subcommand("scan", "run a scan and write a recording directory");
  scan_cmd->add_option("--host", host, "address of the firmware");
  add_setting_options(scan_cmd, &scan_settings);
  auto* sweeps = scan_cmd->add_option("--sweeps", scan_opts.sweeps, "receive this many sweeps (default 1)");
  auto* seconds = scan_cmd->add_option("--seconds", scan_opts.seconds, "receive for this many seconds");
  // Given together the two are refused by the parser, so run_scan sees at most one of them.
  sweeps->excludes(seconds);
  scan_cmd->add_option("--out", scan_opts.out, "recording directory")->required();
  scan_cmd->add_option("--range-db", scan_opts.range_db, "dynamic range of bmode.png in dB")->capture_default_str();
  scan_cmd->add_option("--height", scan_opts.height, "height of bmode.png in pixels")
      ->capture_default_str()
      ->check(CLI::Range(16, 8192));
  scan_cmd->add_option("--first-line-timeout", scan_opts.first_line_timeout_s,
                       "seconds to wait for the first line frame")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  // For tests of the loss accounting: drop frame INDEX (counting every frame of the right size that
  // arrives on PORT, from 0) as if it had been lost.
  scan_cmd->add_option("--drop-datagram", scan_opts.skip, "")->group("");

  // Returns from main by itself, for --help as well as for a wrong command line.
  CLI11_PARSE(app, argc, argv);
  if (settings_cmd->parsed()) return run_settings(host, settings_opts, stop, end_firmware);
  return run_scan(host, scan_settings, scan_opts);
}
