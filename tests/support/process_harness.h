#pragma once

// Helpers for whole-process tests: start the real firmware binary, act as its control client on
// 7538 and as the receiving computer on 7539/7540, all over loopback.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

constexpr uint16_t test_control_port = 7538;
constexpr uint16_t test_stream_port_1 = 7539;
constexpr uint16_t test_stream_port_2 = 7540;

// True when this process moved into a network namespace of its own (PROBE_TEST_OWN_NETWORK=1).
// A test that starts the firmware by other means than start_firmware (a script) calls it, so that
// the move is linked into its binary at all.
bool test_network_is_own();

// Runs every job at once, each on a thread of its own in a network namespace of its own (only a
// loopback), so that each may start a firmware on the fixed ports; what a job makes (sockets, the
// firmware it starts) lives in its namespace. Where no namespace can be made (not root) the jobs
// run one after another on this thread instead. Returns when all have ended.
void run_side_by_side(const std::vector<std::function<void()>>& jobs);

// Generous limits: the suite also runs under sanitizers and qemu-arm.
constexpr int start_timeout_ms = 30000;
constexpr int reply_timeout_ms = 15000;

// A running firmware whose standard output and error are drained by two threads, so the process
// never blocks on a full pipe however long a test looks away.
struct firmware_process {
  std::string binary;  // the server to start; empty: the firmware's own
  pid_t pid = -1;
  int exit_status = -1;  // exit code once reaped; 128 + signal when killed by one
  std::mutex lock;
  std::condition_variable grew;
  std::string out;
  std::string err;
  std::thread out_reader;
  std::thread err_reader;
  // A test that stops at a failed assertion still ends its firmware and joins the readers.
  ~firmware_process();
};

// Starts the server (through the emulator of a cross build) in `workdir` (empty: a fresh temporary
// directory) with extra "NAME=value" environment entries (each in place of an inherited one of that
// name), and waits until its acceptor runs.
bool start_firmware(firmware_process* fw, const std::string& workdir = "",
                    const std::vector<std::string>& env = {});
// Starts the server as start_firmware does but returns at once, without waiting for its acceptor:
// for runs that are expected to fail during start-up.
bool spawn_firmware(firmware_process* fw, const std::string& workdir = "",
                    const std::vector<std::string>& env = {});
// Waits until `text` appears in the standard output at or after `from`; its offset, or npos.
size_t wait_console(firmware_process* fw, const std::string& text, int timeout_ms = reply_timeout_ms,
                    size_t from = 0);
std::string console(firmware_process* fw);
std::string console_err(firmware_process* fw);
// Waits for the process to end; its exit status, or -1 when it is still running at the timeout.
int wait_exit(firmware_process* fw, int timeout_ms);
// Kills the process if it still runs and joins the readers. Safe to call twice.
void stop_firmware(firmware_process* fw);
// Sends the `end` frame on a fresh or given control connection and waits for status 0.
// Returns the exit status (-1 on timeout).
int shutdown_firmware(firmware_process* fw, int control_fd = -1);
// Counts the occurrences of `text` in `haystack`.
size_t count_of(const std::string& haystack, const std::string& text);

// Control client.
using settings_frame = std::array<uint8_t, 28>;
settings_frame make_frame(std::initializer_list<std::pair<int, int>> pairs);
// Connects to 127.0.0.1:7538; -1 on failure.
int connect_control();
bool send_all(int fd, const void* data, size_t length);
bool read_exact(int fd, void* buffer, size_t length, int timeout_ms = reply_timeout_ms);
// True when nothing arrives within the time (and the peer has not closed).
bool nothing_arrives(int fd, int timeout_ms);
// True when the peer closes the connection within the time.
bool peer_closes(int fd, int timeout_ms);
// Sends a frame and reads its 28-byte reply.
bool exchange(int fd, const settings_frame& frame, settings_frame* reply);

// Receiving computer.
int listen_tcp(uint16_t port);
int accept_within(int listen_fd, int timeout_ms);
int bind_udp(uint16_t port);
// One datagram, at most 65536 bytes; false on timeout.
bool receive_datagram(int fd, std::vector<uint8_t>* datagram, int timeout_ms);
// The line numbers of the first `count` frames of a sweep over L lines: 0..L-1, L-1..0, 0, ...
std::vector<int> sweep_order(int L, size_t count);
// Frames of `frame_bytes` cut from a TCP line stream; false on timeout or close.
bool receive_frame(int fd, size_t frame_bytes, std::vector<uint8_t>* frame, int timeout_ms);
