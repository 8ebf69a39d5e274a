// The scan thread: set-up of board, ramp and motor, the back-and-forth sweep, line frames to the
// receiving computer on 7539 and 7540, and the teardown.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include <time.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>

#include "TCP_API.h"
#include "UDP_API.h"
#include "board_safety.h"
#include "communication.h"
#include "settings.h"
#include "stepper.h"
#include "talvineRP2.h"

namespace {

// Largest payload of one IPv4 UDP datagram: a longer line frame never leaves the board.
constexpr size_t udp_payload_limit = 65507;
constexpr float start_speed = 3.0f;
constexpr float home_angle = 0.0f;
constexpr int motor_mode = 0;
// At teardown, how long the tails of frames that went out in part may take to follow them.
constexpr auto stream_finish_wait = std::chrono::milliseconds(100);

enum class scan_phase { idle, running, tearing_down };

// Whether a scan thread exists. Two would drive the board at once, and the first to end would
// release the board library under the other, so a start request never makes a second one.
struct scan_run_state {
  std::mutex lock;
  std::condition_variable ended;  // notified when the phase becomes idle
  scan_phase phase = scan_phase::idle;
  bool restart = false;           // a start request came while the last run was tearing down
  server_info* info = nullptr;    // what the restarted run is given
};

// Never destroyed: a scan thread that is still leaving finish_scan when main returns uses it.
scan_run_state& run_state = *new scan_run_state;

// The caller holds run_state.lock, so the new thread cannot end before its handle is stored.
void create_scan_thread(server_info* info) {
  pthread_t thread;
  const int rc = pthread_create(&thread, nullptr, emulator_thread, info);
  if (rc != 0) {
    std::fprintf(stderr, "pthread_create(): %s\n", std::strerror(rc));
    std::exit(rc);
  }
  data_thread = thread;
  pthread_detach(data_thread);
}

// Read at every line head. A stop seen here is confirmed under the lock: a start request whose
// launch_scan came before it must not be lost, and one that comes after it waits for the teardown.
bool scan_goes_on(const Settings* settings) {
  if (settings->data[start] == 1) return true;
  std::lock_guard guard(run_state.lock);
  if (settings->data[start] == 1) return true;
  run_state.phase = scan_phase::tearing_down;
  return false;
}

void begin_teardown() {
  std::lock_guard guard(run_state.lock);
  run_state.phase = scan_phase::tearing_down;
}

// The last thing a scan thread does before it exits: hand over to the run that was asked for
// during its teardown, or leave the board idle.
void finish_scan(const Settings* settings) {
  std::lock_guard guard(run_state.lock);
  const bool again = run_state.restart && settings->data[start] == 1 && settings->data[end] != 1;
  run_state.restart = false;
  if (again) {
    run_state.phase = scan_phase::running;
    create_scan_thread(run_state.info);
    return;
  }
  run_state.phase = scan_phase::idle;
  run_state.ended.notify_all();
}

// trunc(angle per line / (speed x 360) x 10^6), in single precision: the time the motor would take.
uint32_t emulated_pause_us(float angle_per_line, float speed) {
  return static_cast<uint32_t>(angle_per_line / (speed * 360.0f) * 1000000.0f);
}

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Emulated lines keep the period the motor would give them: a pause ends one pause (and the move
// before it) after the previous pause ended, so the time spent sending and reporting a line is
// taken out of the pause instead of being added to the period. A late line is never made up for.
struct line_pacing {
  int64_t last_pause_end_ns = -1;  // none yet
  uint32_t move_us = 0;            // what the step after the previous line took by its figures
};

void pause_emulated_line(line_pacing* pacing, uint32_t pause_us) {
  int64_t sleep_us = pause_us;
  if (pacing->last_pause_end_ns >= 0) {
    const int64_t due = pacing->last_pause_end_ns + (static_cast<int64_t>(pacing->move_us) + pause_us) * 1000;
    const int64_t left_ns = due - monotonic_ns();
    sleep_us = std::clamp<int64_t>((left_ns + 999) / 1000, 0, pause_us);
  }
  wait(static_cast<uint32_t>(sleep_us));
  pacing->last_pause_end_ns = monotonic_ns();
}

// 2 x steps x half-period: what `move` just spent, from the angle and speed it wrote back.
uint32_t move_figure_us(stepper* motor, float angle_per_line, float speed) {
  return static_cast<uint32_t>(2 * step_number(motor, &angle_per_line) * half_step_time(motor, &speed));
}

// One TCP line stream and the unsent tail of a frame that went out in part. The receiver cuts
// frames from the stream by their length, so a tail is always finished before anything else goes
// out: the stream only ever carries whole frames.
struct line_stream {
  SOCKET sock = -1;
  uint16_t port = 0;
  bool lost = false;  // never connected, failed or vanished: nothing more goes out on it
  stream_watch watch;
  std::unique_ptr<uint8_t[]> owed;
  size_t owed_from = 0;
  size_t owed_to = 0;
};

bool owes(const line_stream* stream) { return stream->owed_from < stream->owed_to; }

// A lost stream owes nothing: the rest of a frame it had begun goes with it.
void mark_lost(line_stream* stream) {
  const int error = errno;
  stream->lost = true;
  stream->owed_from = stream->owed_to = 0;
  std::printf("Warning, the receiving computer no longer takes the lines on port %i (%s): they are lost for "
              "the rest of this run\n",
              static_cast<int>(stream->port), std::strerror(error));
}

// While the scan waits for room on one stream, the other is looked at too: a receiving computer
// that vanishes loses both its streams within the bound, though nothing goes out on the other.
void look_at(line_stream* stream) {
  if (stream->lost || !stream_vanished(stream->sock, &stream->watch)) return;
  errno = ETIMEDOUT;
  mark_lost(stream);
}

// Sends what it can of bytes [from, to) of `frame` (a new frame, or the stream's tail) by
// send_TCP_stream's rules. What is left of a frame that went out in part becomes the tail; a new
// frame that got no room at all is skipped. True when all of it went out.
bool send_part(line_stream* stream, const uint8_t* frame, size_t from, size_t to,
               std::optional<std::chrono::steady_clock::time_point> deadline, const give_way_test& give_way) {
  const ssize_t taken = send_TCP_stream(stream->sock, frame + from, to - from, deadline, give_way, &stream->watch);
  if (taken < 0) {
    mark_lost(stream);
    return false;
  }
  const bool tail = frame == stream->owed.get();
  from += static_cast<size_t>(taken);
  if (from == to || (!tail && taken == 0)) {
    stream->owed_from = stream->owed_to = 0;
    return from == to;
  }
  if (!tail) std::memcpy(stream->owed.get() + from, frame + from, to - from);
  stream->owed_from = from;
  stream->owed_to = to;
  return false;
}

// Sends the tail first, then the frame. The wait for room ends at `deadline` or when `give_way`
// says so; a frame that gets no room at all is skipped.
void send_line(line_stream* stream, const uint8_t* frame, size_t frame_bytes,
               std::optional<std::chrono::steady_clock::time_point> deadline, const give_way_test& give_way) {
  if (stream->lost) return;
  if (owes(stream) &&
      !send_part(stream, stream->owed.get(), stream->owed_from, stream->owed_to, deadline, give_way)) {
    return;
  }
  send_part(stream, frame, 0, frame_bytes, deadline, give_way);
}

// At teardown: a tail that cannot be finished before `deadline` is queued behind the frames
// before it all the same, and the stream ends normally, so that every byte sent arrives and the
// last frame is whole, only late. Where it cannot be queued, the stream ends inside that frame.
void close_line_stream(line_stream* stream, std::chrono::steady_clock::time_point deadline) {
  // Its socket could not be made (out of descriptors, reported then): there is nothing to close.
  if (stream->sock == -1) return;
  if (owes(stream)) send_part(stream, stream->owed.get(), stream->owed_from, stream->owed_to, deadline, nullptr);
  if (owes(stream))
    queue_TCP_stream(stream->sock, stream->owed.get() + stream->owed_from, stream->owed_to - stream->owed_from);
  close_TCP_stream(&stream->sock);
}

}  // namespace

void launch_scan(server_info* info) {
  std::lock_guard guard(run_state.lock);
  switch (run_state.phase) {
    case scan_phase::idle:
      run_state.phase = scan_phase::running;
      create_scan_thread(info);
      break;
    case scan_phase::running:
      // The running scan reads the record again at its next line.
      break;
    case scan_phase::tearing_down:
      run_state.restart = true;
      run_state.info = info;
      break;
  }
}

void wait_scan_end() {
  std::unique_lock guard(run_state.lock);
  run_state.ended.wait(guard, [] { return run_state.phase == scan_phase::idle; });
}

void* emulator_thread(void* arg) {
  auto* info = static_cast<server_info*>(arg);
  SOCKADDR_IN receiver{};
  {
    client* table = info->client_list;
    std::lock_guard guard(table->lock);
    if (table->sin_client) receiver = table->sin_client[0];
  }
  simple_emulator(info->RP_settings, receiver);
}

void simple_emulator(Settings* settings, SOCKADDR_IN receiver) {
  std::puts("Simple emulator is running! Bazinga");
  const int N = static_cast<int>(Settings_get_number_of_point(*settings));

  SOCKADDR_IN destination_1{};
  SOCKADDR_IN destination_2{};
  destination_1.sin_addr = receiver.sin_addr;
  destination_2.sin_addr = receiver.sin_addr;
  // inet_ntoa's static buffer would be shared with every other thread.
  char address_text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &receiver.sin_addr, address_text, sizeof address_text);

  init_RP();
  init_pulse();
  init_acquisition(*settings);
  init_ramp(*settings);

  const int sector = static_cast<int>(Settings_get_value(*settings, angle));
  const int L = static_cast<int>(Settings_get_value(*settings, number_of_line));
  const int D = static_cast<int>(Settings_get_value(*settings, decimation));

  float speed = start_speed;
  const int last_line = L - 1;
  stepper motor{};
  init_stepper(&motor);
  float angle_per_line = static_cast<float>(sector) / static_cast<float>(last_line);
  set_mode(&motor, motor_mode);
  enable_stepper(&motor);
  // Homing only sleeps: the image is read on a second thread meanwhile, ready before line 0.
  const bool emulated = settings->data[emulator] != 0;
  image_load loading;
  if (emulated) begin_image_load(&loading);
  init_position(&motor, home_angle);

  // The run keeps the encoding, line source and transport of its set-up: its buffers and
  // endpoints are made for them, and a change takes effect at the next run.
  const int bits = settings->data[number_of_bit] == 8 ? 8 : 16;
  const size_t frame_bytes = static_cast<size_t>(N + 1) * static_cast<size_t>(bits / 8);
  // 16-bit words; an 8-bit run uses the same storage as bytes.
  std::unique_ptr<int16_t[]> line(new (std::nothrow) int16_t[(frame_bytes + 1) / 2]());
  bool ready = line != nullptr;
  if (ready) {
    std::puts(bits == 8 ? "initialize 8 bits data: " : "initialize 16 bits data: ");
  } else {
    std::printf("Warning, no memory for a line buffer of %zu bytes: the run ends\n", frame_bytes);
  }

  emulated_image image;
  std::unique_ptr<float[]> capture;
  if (emulated && !ready) abandon_image_load(&loading);
  if (ready && emulated) {
    image = end_image_load(&loading);
    if (!image) {
      std::puts("Warning, no memory for the emulated image: the run ends");
      ready = false;
    }
  } else if (ready) {
    std::puts("init float buffer");
    capture.reset(new (std::nothrow) float[N]());
    if (!capture) {
      std::printf("Warning, no memory for a capture buffer of %i points: the run ends\n", N);
      ready = false;
    }
  }

  const bool tcp = settings->data[tcp_udp] != 0;
  line_stream stream_1;
  line_stream stream_2;
  stream_1.port = stream_port_1;
  stream_2.port = stream_port_2;
  if (ready && tcp) {
    stream_1.owed.reset(new (std::nothrow) uint8_t[frame_bytes]);
    stream_2.owed.reset(new (std::nothrow) uint8_t[frame_bytes]);
    if (!stream_1.owed || !stream_2.owed) {
      std::printf("Warning, no memory for a line frame of %zu bytes: the run ends\n", frame_bytes);
      ready = false;
    }
  }

  // A stop or an end ends every wait for the receiving computer.
  const give_way_test stopped = [settings] { return settings->data[start] != 1; };
  const give_way_test stopped_looking_at_7540 = [settings, &stream_2] {
    look_at(&stream_2);
    return settings->data[start] != 1;
  };
  SOCKET endpoint_1 = -1;
  SOCKET endpoint_2 = -1;
  if (ready) {
    if (tcp) {
      stream_1.lost = init_TCP_stream(&stream_1.sock, address_text, stream_port_1, stopped) != 0;
      stream_2.lost = init_TCP_stream(&stream_2.sock, address_text, stream_port_2, stopped) != 0;
    } else {
      std::puts("init UDP client");
      init_UDP_client3(&endpoint_1, &destination_1, stream_port_1);
      init_UDP_client3(&endpoint_2, &destination_2, stream_port_2);
      if (frame_bytes > udp_payload_limit) {
        std::printf("Warning, a line frame of %zu bytes is longer than one UDP datagram (%zu bytes): "
                    "no line of this run reaches the receiving computer\n",
                    frame_bytes, udp_payload_limit);
      }
    }
    std::puts("client initialized");
  }

  int line_index = 0;
  int direction = 0;
  const bool moves = !(emulated && bits == 8);
  const bool udp_16_emulated = !tcp && bits == 16 && emulated;
  bool trigger_missed = false;
  line_pacing pacing;
  auto* frame = reinterpret_cast<uint8_t*>(line.get());

  if (!ready) begin_teardown();
  while (ready && scan_goes_on(settings)) {
    if (udp_16_emulated) std::puts(D == 1 ? "dec 1, 16 bit" : "dec 8, 16 bit");
    if (emulated) {
      emulate_line(image.get(), line_index, N, D, line.get(), bits);
      pause_emulated_line(&pacing, emulated_pause_us(angle_per_line, speed));
    } else if (!measure_line(settings, capture.get(), N, line.get(), bits) && !trigger_missed) {
      // Once per run: a board without triggers would otherwise flood the console.
      trigger_missed = true;
      std::puts("Warning, no trigger came in time: lines go out with what the board gave");
    }

    if (bits == 8) {
      frame[0] = static_cast<uint8_t>(line_index);
    } else {
      line[0] = static_cast<int16_t>(line_index);
    }

    if (tcp) {
      // 7539 sets the pace: the scan waits for a receiver that reads slowly, but not past a stop.
      send_line(&stream_1, frame, frame_bytes, std::nullopt, stopped_looking_at_7540);
      // 7540 never holds the run up.
      send_line(&stream_2, frame, frame_bytes, std::chrono::steady_clock::now(), nullptr);
    } else {
      sendto(endpoint_1, frame, frame_bytes, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination_1),
             sizeof destination_1);
      sendto(endpoint_2, frame, frame_bytes, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination_2),
             sizeof destination_2);
    }

    if (!tcp) {
      std::printf(bits == 16 ? "line %i, udp, 16 bits\n" : "line %i, udp, 8 bits\n", line_index);
    } else if (bits == 8) {
      std::printf("line %i, tcp, 8 bits\n", line_index);
    }

    const bool turn = direction == 0 ? line_index == last_line : line_index == 0;
    if (!turn && moves) {
      move(&motor, &angle_per_line, &speed, direction);
      pacing.move_us = move_figure_us(&motor, angle_per_line, speed);
    } else {
      pacing.move_us = 0;
    }
    if (turn) {
      direction = 1 - direction;
    } else {
      line_index += direction == 0 ? 1 : -1;
    }
  }

  if (ready && tcp) {
    const auto finish_by = std::chrono::steady_clock::now() + stream_finish_wait;
    close_line_stream(&stream_1, finish_by);
    close_line_stream(&stream_2, finish_by);
    std::puts("close TCP client");
  } else if (ready) {
    close_UDP_client(&endpoint_1);
    close_UDP_client(&endpoint_2);
    std::puts("close UDP client");
  }
  line.reset();
  capture.reset();
  image.reset();
  stream_1.owed.reset();
  stream_2.owed.reset();
  // An exit that has made the board safe meanwhile has done this already.
  if (board_release_begin()) {
    disable_stepper(&motor);
    end_ramp();
    close_RP();
  }
  std::puts("emulator thread off");
  finish_scan(settings);
  pthread_exit(nullptr);
}
