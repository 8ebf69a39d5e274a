#pragma once

// The receiving computer's view of the probe's settings: the values a greeting reports, the edit
// rules the firmware applies to a frame, and the physical figures (window, angles) behind them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings.h"

constexpr uint16_t probe_control_port = 7538;
constexpr uint16_t probe_stream_ports[2] = {7539, 7540};

constexpr double adc_rate_hz = 125e6;
constexpr double sound_speed_m_s = 1480.0;
// The motor turns in mode 0 during a scan: 1024 steps per turn.
constexpr float motor_step_deg = 0.3515625f;
// The largest payload one IPv4 UDP datagram carries.
constexpr size_t udp_payload_max = 65507;

using frame_bytes = std::array<uint8_t, settings_frame_bytes>;

// Bytes 0..13 of the firmware's record, as a greeting reports them.
struct probe_settings {
  std::array<uint8_t, settings_size> data{};
};

// The firmware's own defaults, for a client that has not heard a greeting yet.
probe_settings probe_settings_defaults();
uint32_t probe_points(const probe_settings& s);
uint32_t probe_delay(const probe_settings& s);
bool probe_is_tcp(const probe_settings& s);
bool probe_is_16_bit(const probe_settings& s);
bool probe_is_emulated(const probe_settings& s);

// What the firmware stores for one (ID, value) pair of a frame; nullopt for IDs it refuses.
std::optional<uint8_t> stored_value(Settings_ID id, uint8_t value);

// One setting a user asked for on the command line, before it is put into a frame.
struct setting_request {
  std::string option;  // "--lines", for messages
  Settings_ID id;      // first ID; 16-bit quantities also fill id + 1
  int64_t value;
  bool two_bytes;
};

// Empty when the firmware would store exactly `value`; otherwise a message that says what it
// would have stored instead, so nothing is sent with a value the user did not mean.
std::string check_request(const setting_request& request);

// The (ID, value) pairs of the requests, high byte first for 16-bit quantities.
std::vector<std::pair<uint8_t, uint8_t>> request_pairs(const std::vector<setting_request>& requests);
// A command frame: the pairs in order, the rest (0, 0). Nullopt when more than 14 pairs.
std::optional<frame_bytes> build_frame(const std::vector<std::pair<uint8_t, uint8_t>>& pairs);
// The frame that starts a scan (true) or stops it.
frame_bytes start_frame(bool scan);
// The settings as a greeting frame reports them; nullopt when the frame is not a greeting (pair k
// must carry ID k) or holds a value the firmware's edit rules could never have stored.
std::optional<probe_settings> parse_greeting(const frame_bytes& frame);
// Applies a command frame with the firmware's edit rules.
void apply_frame(probe_settings* s, const frame_bytes& frame);

// The decimation the ADC really uses: the board knows only 1, 8 and 64, and every setting other
// than 1 and 8 selects 64. An emulated line is a copy (1) or a mean of eight (any other setting).
int effective_decimation(const probe_settings& s);

// Where the samples of a line lie. Sample j (element j + 1 of a frame) is at
// first_depth_m + j * depth_step_m from the transducer.
struct line_window {
  int points;
  double sample_period_us;
  double start_us;
  double length_us;
  double first_depth_m;
  double depth_step_m;
};
line_window probe_window(const probe_settings& s);

// The angle between neighbouring lines as the motor reaches it: the firmware's first move snaps
// angle / (L - 1) down to whole motor steps, at least one, and keeps that for every later line.
struct sweep_angles {
  int lines;
  float asked_per_line_deg;  // angle / (L - 1), single precision
  int steps_per_line;
  float per_line_deg;        // steps_per_line * motor step
  float sector_deg;          // (L - 1) * per_line_deg, what the sweep really covers
};
sweep_angles probe_angles(const probe_settings& s);

// Frame sizes.
size_t frame_elements(const probe_settings& s);  // N + 1
size_t frame_size(const probe_settings& s);      // in bytes

// The greeting as a person reads it, with the physical meaning of each setting.
std::string describe_settings(const probe_settings& s);
