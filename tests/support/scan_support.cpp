/*
 * Supports scan tests from input to result. write_image produces the sample file,
 * expected_emulated_line computes from the same rule what a line should hold, and the receiver
 * functions open the stream ports and take in frames that decode_frame turns into numbers. Other
 * helpers poll the console or the board trace, and the control helpers send settings and check
 * their echo. Several use gtest assertions, and a failed ASSERT leaves just the helper, not the
 * test that called it.
 */
#include "scan_support.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Dimensions of the image file: write_image writes this many columns and rows, and
// expected_emulated_line treats what lies outside as zero.
constexpr int columns = 64;
constexpr int samples = 16384;

int32_t clamp_8(int32_t v) { return std::clamp<int32_t>(v, -128, 127); }

}  // namespace

std::string make_workdir() {
  char pattern[] = "/tmp/probe-scan-XXXXXX";
  const char* made = mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  return made ? made : "";
}

void write_image(const std::string& dir, const image_rule& rule) {
  std::string text;
  // Reserves about 8 bytes for each number, 8 MiB in all, to avoid repeated growth.
  text.reserve(static_cast<size_t>(samples) * columns * 8);
  char number[16];
  for (int i = 0; i < samples; ++i) {
    for (int c = 0; c < columns; ++c) {
      auto [end, ec] = std::to_chars(number, number + sizeof number, rule(i, c));
      text.append(number, end);
      // Numbers are separated by a space, and the 64th of each row is followed by a newline.
      text += c + 1 < columns ? ' ' : '\n';
    }
  }
  const std::string path = dir + "/image_hand.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  std::fclose(f);
}

// With D equal to 1, point j is sample j. Otherwise it is the mean of 8 neighbouring samples: j =
// 2 uses 16 to 23, and j = 2048 wraps round to 0 to 7. The division truncates toward zero, so a
// sum of -9 gives -1. At 8 bits the value is clamped, 300 becoming 127; otherwise the low 16 bits
// are kept as signed, 40000 becoming -25536.
std::vector<int32_t> expected_emulated_line(const image_rule& rule, int c, int N, int D, int bits) {
  auto sample = [&](int i) { return c < columns && i < samples ? rule(i, c) : 0; };
  std::vector<int32_t> line(static_cast<size_t>(N));
  for (int j = 0; j < N; ++j) {
    int32_t v;
    if (D == 1) {
      v = sample(j);
    } else {
      int32_t s = 0;
      for (int m = 0; m < 8; ++m) s += sample((8 * j + m) % samples);
      v = s / 8;
    }
    line[static_cast<size_t>(j)] = bits == 8 ? clamp_8(v) : static_cast<int16_t>(static_cast<uint16_t>(v));
  }
  return line;
}

// The first byte, or the first little-endian word, is the line index, and the rest are signed
// samples: bytes FF FF give -1. Input too short for an index returns a default frame, and an odd
// last byte is dropped in the 16-bit form.
line_frame decode_frame(const std::vector<uint8_t>& bytes, int bits) {
  line_frame frame;
  if (bits == 8) {
    if (bytes.empty()) return frame;
    frame.index = bytes[0];
    for (size_t k = 1; k < bytes.size(); ++k) frame.samples.push_back(static_cast<int8_t>(bytes[k]));
  } else {
    if (bytes.size() < 2) return frame;
    auto word = [&](size_t k) { return static_cast<uint16_t>(bytes[2 * k] | bytes[2 * k + 1] << 8); };
    frame.index = word(0);
    for (size_t k = 1; k < bytes.size() / 2; ++k) frame.samples.push_back(static_cast<int16_t>(word(k)));
  }
  return frame;
}

// For TCP this only starts listening, and the stream descriptors come from accept_streams. UDP has
// no connections, so its bound sockets are the streams already.
bool open_receiver(receiving_computer* rc, transport kind) {
  rc->kind = kind;
  if (kind == transport::tcp) {
    rc->listen_1 = listen_tcp(test_stream_port_1);
    rc->listen_2 = listen_tcp(test_stream_port_2);
    return rc->listen_1 >= 0 && rc->listen_2 >= 0;
  }
  rc->stream_1 = bind_udp(test_stream_port_1);
  rc->stream_2 = bind_udp(test_stream_port_2);
  return rc->stream_1 >= 0 && rc->stream_2 >= 0;
}

bool accept_streams(receiving_computer* rc, int timeout_ms) {
  if (rc->kind != transport::tcp) return true;
  // Each accept gets the full timeout, so the two together may take twice as long.
  rc->stream_1 = accept_within(rc->listen_1, timeout_ms);
  rc->stream_2 = accept_within(rc->listen_2, timeout_ms);
  return rc->stream_1 >= 0 && rc->stream_2 >= 0;
}

bool receive_line(receiving_computer* rc, int which, size_t frame_bytes, std::vector<uint8_t>* frame,
                  int timeout_ms) {
  const int fd = which == 1 ? rc->stream_1 : rc->stream_2;
  if (rc->kind == transport::tcp) return receive_frame(fd, frame_bytes, frame, timeout_ms);
  // A datagram keeps its own length and frame_bytes is not used, so the caller has to check the
  // size.
  return receive_datagram(fd, frame, timeout_ms);
}

// A file that cannot be opened gives an empty list, which lets wait_trace_line start polling
// before the trace exists.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads the whole file again every 10 ms and looks before testing the time, so a timeout of 0
// still checks once.
bool wait_trace_line(const std::string& path, const std::string& line, int timeout_ms, size_t count) {
  for (int waited = 0;; waited += 10) {
    const std::vector<std::string> lines = read_lines(path);
    if (static_cast<size_t>(std::count(lines.begin(), lines.end(), line)) >= count) return true;
    if (waited >= timeout_ms) return false;
    usleep(10000);
  }
}

void expect_board_left_safe(const std::string& trace_path, bool exited) {
  std::vector<std::string> trace = read_lines(trace_path);
  // At least four lines are needed so that three remain for the comparison below after the exit
  // line is removed.
  ASSERT_GE(trace.size(), 4u) << "no board trace";
  EXPECT_NE(std::find(trace.begin(), trace.end(), "rp_DpinSetState 21 1"), trace.end()) << "the motor was never on";
  if (exited) {
    EXPECT_EQ(trace.back(), "at exit: motor disabled, generator off, board released");
    trace.pop_back();
  }
  const std::vector<std::string> last(trace.end() - 3, trace.end());
  EXPECT_EQ(last, (std::vector<std::string>{"rp_DpinSetState 21 0", "rp_GenOutDisable 0", "rp_Release"}));
}

size_t reports_in(firmware_process* fw, size_t from) { return line_reports(console_lines(console(fw), from)).size(); }

// Counts reports from offset from onward every 20 ms. A timeout of 0 returns false without
// looking.
bool wait_reports(firmware_process* fw, size_t from, size_t count, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (reports_in(fw, from) >= count) return true;
    usleep(20000);
  }
  return false;
}

// Each descriptor is set to -1 after closing, so a second call closes nothing.
void close_receiver(receiving_computer* rc) {
  for (int* fd : {&rc->listen_1, &rc->listen_2, &rc->stream_1, &rc->stream_2}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::vector<std::string> console_lines(const std::string& text, size_t from, size_t to) {
  std::vector<std::string> lines;
  // The start is limited to the text's length because substr throws beyond it.
  std::istringstream in(text.substr(std::min(from, text.size()), to == std::string::npos ? to : to - from));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::pair<int, std::string>> line_reports(const std::vector<std::string>& lines) {
  std::vector<std::pair<int, std::string>> reports;
  for (const auto& line : lines) {
    int index = -1;
    char rest[32] = "";
    if (line.rfind("line ", 0) == 0 && std::sscanf(line.c_str(), "line %d, %31[^\n]", &index, rest) == 2)
      reports.emplace_back(index, rest);
  }
  return reports;
}

// Each search starts after the previous match, and once a part is missing all later ones are npos
// too. In "a b c" the parts a, c, b give 0, 4, npos.
std::vector<size_t> find_in_order(const std::string& text, const std::vector<std::string>& parts, size_t from) {
  std::vector<size_t> at;
  for (const auto& part : parts) {
    const size_t found = from == std::string::npos ? std::string::npos : text.find(part, from);
    at.push_back(found);
    if (found != std::string::npos) from = found + part.size();
    else from = std::string::npos;
  }
  return at;
}

void apply_settings(int control_fd, std::initializer_list<std::pair<int, int>> pairs) {
  const settings_frame frame = make_frame(pairs);
  settings_frame reply{};
  ASSERT_TRUE(exchange(control_fd, frame, &reply)) << "no reply to a settings frame";
  // The firmware is expected to answer with the same 28 bytes it was sent.
  ASSERT_EQ(reply, frame);
}

size_t stop_scan(firmware_process* fw, int control_fd, size_t from) {
  apply_settings(control_fd, {{13, 0}});
  const size_t off = wait_console(fw, "emulator thread off", start_timeout_ms, from);
  EXPECT_NE(off, std::string::npos) << "the scan did not end after the stop";
  // Returns the offset just past the message, so a later search from there does not find this stop
  // again.
  return off == std::string::npos ? std::string::npos : off + std::string("emulator thread off").size();
}

// The firmware sends a frame on connecting. It has to be read here, or the next exchange would
// take it for its reply.
void connect_greeted(int* control) {
  *control = connect_control();
  ASSERT_GE(*control, 0);
  settings_frame greeting{};
  ASSERT_TRUE(read_exact(*control, greeting.data(), greeting.size()));
}
