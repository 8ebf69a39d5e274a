#pragma once

// What the scan tests share: image files, the receiving computer's two endpoints, the sweep order
// and the line a scan should send, and the console of one run.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "process_harness.h"

// Sample `i` of image column `c`.
using image_rule = std::function<int32_t(int i, int c)>;

std::string make_workdir();
// Connects to the firmware's control port and reads the greeting, failing the test when either
// does not happen; `*control` is the connection (-1 when none).
void connect_greeted(int* control);
// Writes image_hand.txt into `dir`: 16384 rows of 64 numbers.
void write_image(const std::string& dir, const image_rule& rule);


// The samples of line `c` as the firmware makes them from an image written with `rule` (lines 64
// and above, and copied points beyond the column, are zero).
std::vector<int32_t> expected_emulated_line(const image_rule& rule, int c, int N, int D, int bits);
// Line index and samples of a received frame.
struct line_frame {
  int index = -1;
  std::vector<int32_t> samples;
};
line_frame decode_frame(const std::vector<uint8_t>& bytes, int bits);

enum class transport { udp = 0, tcp = 1 };

// The receiving computer: listening on 7539/7540 (TCP) or bound to them (UDP).
struct receiving_computer {
  transport kind = transport::tcp;
  int listen_1 = -1, listen_2 = -1;  // TCP listeners
  int stream_1 = -1, stream_2 = -1;  // accepted TCP streams, or the UDP sockets
};
bool open_receiver(receiving_computer* rc, transport kind);
// TCP: accepts the firmware's two connections.
bool accept_streams(receiving_computer* rc, int timeout_ms);
// One frame from port 7539 (`which` 1) or 7540 (`which` 2).
bool receive_line(receiving_computer* rc, int which, size_t frame_bytes, std::vector<uint8_t>* frame,
                  int timeout_ms);
void close_receiver(receiving_computer* rc);

// The lines of a text file (a board trace).
std::vector<std::string> read_lines(const std::string& path);
// Waits until the board trace at `path` holds `line` `count` times (a stall's remark, written out
// when the call begins to stall, says the scan is inside that call).
bool wait_trace_line(const std::string& path, const std::string& line, int timeout_ms, size_t count = 1);
// The board trace of a process that had the motor on: it ends with the whole teardown (motor off,
// generator off, board released), and when the process exited rather than died of a signal, with
// the board's own account of the state it was left in.
void expect_board_left_safe(const std::string& trace_path, bool exited);
// How many per-line reports the console holds after `from`.
size_t reports_in(firmware_process* fw, size_t from);
// Waits until the console holds `count` line reports after `from`.
bool wait_reports(firmware_process* fw, size_t from, size_t count, int timeout_ms = reply_timeout_ms);

// Console lines between `from` and `to` (npos: the end).
std::vector<std::string> console_lines(const std::string& text, size_t from, size_t to = std::string::npos);
// The line indices of the per-line reports ("line %i, ...") among `lines`, with their text.
std::vector<std::pair<int, std::string>> line_reports(const std::vector<std::string>& lines);
// Offsets of each text in turn, each searched after the previous one; npos where one is missing.
std::vector<size_t> find_in_order(const std::string& text, const std::vector<std::string>& parts, size_t from);

// Control client steps that assert inside.
void apply_settings(int control_fd, std::initializer_list<std::pair<int, int>> pairs);
// Sends the frame with (13, 0) and waits for the teardown; the offset after "emulator thread off".
size_t stop_scan(firmware_process* fw, int control_fd, size_t from);
