/*
 * Models the firmware's settings record on the client's side and what follows from it. User
 * requests are checked by check_request, split into ID and value bytes by request_pairs and packed
 * by build_frame; parse_greeting reads the firmware's record, and apply_frame replays a sent frame
 * on the client's copy. stored_value holds the firmware's edit rule that the checking and both of
 * these rely on. The remaining functions derive timing, depth, angles and frame sizes from a
 * record, and describe_settings prints them.
 */
#include "link/client_settings.h"

#include <cmath>
#include <cstdio>

namespace {

// Text beyond 511 characters is cut, so a longer line needs a bigger buffer.
std::string format(const char* pattern, auto... values) {
  char text[512];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

// Words the ranges that stored_value enforces, so the two must change together. IDs whose byte is
// stored unchanged never need a text here.
const char* accepted_values(Settings_ID id) {
  switch (id) {
    case number_of_bit: return "it takes 8 or 16";
    case decimation: return "it takes 1 or a multiple of 8 from 8 to 248";
    case number_of_line: return "it takes 10 to 255";
    case angle: return "it takes 10 to 255 degrees";
    default: return "it takes 0 or 1";
  }
}

}  // namespace

probe_settings probe_settings_defaults() {
  probe_settings s;
  s.data[tcp_udp] = 1;
  s.data[number_of_bit] = 16;
  s.data[decimation] = 1;
  s.data[number_of_line] = 64;
  // The two point bytes make 4 * 256 + 0 = 1024 points.
  s.data[number_of_point_msb] = 4;
  s.data[number_of_point_lsb] = 0;
  s.data[angle] = 60;
  s.data[tgc_start] = 50;
  s.data[tgc_end] = 50;
  return s;
}

uint32_t probe_points(const probe_settings& s) {
  return s.data[number_of_point_msb] * 256u + s.data[number_of_point_lsb];
}

uint32_t probe_delay(const probe_settings& s) { return s.data[delay_msb] * 256u + s.data[delay_lsb]; }

bool probe_is_tcp(const probe_settings& s) { return s.data[tcp_udp] != 0; }

// The scan thread sends 8-bit frames only when the byte is exactly 8.
bool probe_is_16_bit(const probe_settings& s) { return s.data[number_of_bit] != 8; }

bool probe_is_emulated(const probe_settings& s) { return s.data[emulator] != 0; }

// Gives the byte the firmware would keep for an edit, or nullopt for an ID it does not edit. A
// value is acceptable as it stands exactly when it comes back unchanged.
std::optional<uint8_t> stored_value(Settings_ID id, uint8_t value) {
  switch (id) {
    case na:
      return std::nullopt;
    case tcp_udp:
    case emulator:
    case start:
    case end:
      return value == 0 ? 0 : 1;
    case number_of_bit:
      // Anything up to 8 becomes 8 and anything above becomes 16, so 12 is kept as 16.
      return value <= 8 ? 8 : 16;
    case decimation:
      // Clearing the low three bits rounds down to a multiple of 8: 20 becomes 16 and 255 becomes
      // 248.
      return value <= 7 ? 1 : static_cast<uint8_t>(value & ~7);
    case number_of_line:
      return value < 10 ? 10 : value;
    case angle:
      return value <= 10 ? 10 : value;
    case number_of_point_msb:
    case number_of_point_lsb:
    case delay_msb:
    case delay_lsb:
    case tgc_start:
    case tgc_end:
      return value;
    default:
      return std::nullopt;
  }
}

std::string check_request(const setting_request& r) {
  if (r.two_bytes) {
    if (r.value < 0 || r.value > 65535)
      return format("%s %lld refused: a frame carries it in two bytes, 0 to 65535", r.option.c_str(),
                    static_cast<long long>(r.value));
    return "";  // both bytes are stored as they come
  }
  // Must come before the cast to one byte: 264 bits would wrap to 8 and pass as valid.
  if (r.value < 0 || r.value > 255)
    return format("%s %lld refused: a frame carries it in one byte, 0 to 255", r.option.c_str(),
                  static_cast<long long>(r.value));
  const auto stored = stored_value(r.id, static_cast<uint8_t>(r.value));
  if (!stored) return format("%s refused: the firmware does not edit ID %d", r.option.c_str(), r.id);
  // A value the firmware would alter is refused rather than sent, so that the user never gets a
  // setting other than the one typed.
  if (*stored != r.value)
    return format("%s %lld refused: the firmware would store %d instead (%s)", r.option.c_str(),
                  static_cast<long long>(r.value), *stored, accepted_values(r.id));
  return "";
}

std::vector<std::pair<uint8_t, uint8_t>> request_pairs(const std::vector<setting_request>& requests) {
  std::vector<std::pair<uint8_t, uint8_t>> pairs;
  for (const auto& r : requests) {
    const auto id = static_cast<uint8_t>(r.id);
    if (r.two_bytes) {
      // High byte first, with the low byte under the next ID: 300 goes out as 1 and 44. This
      // relies on each lsb ID following its msb ID.
      pairs.emplace_back(id, static_cast<uint8_t>((r.value >> 8) & 0xFF));
      pairs.emplace_back(static_cast<uint8_t>(id + 1), static_cast<uint8_t>(r.value & 0xFF));
    } else {
      pairs.emplace_back(id, static_cast<uint8_t>(r.value & 0xFF));
    }
  }
  return pairs;
}

std::optional<frame_bytes> build_frame(const std::vector<std::pair<uint8_t, uint8_t>>& pairs) {
  // A frame has room for settings_size pairs; pairs left unused stay zero.
  if (pairs.size() > settings_size) return std::nullopt;
  frame_bytes frame{};
  for (size_t k = 0; k < pairs.size(); ++k) {
    frame[2 * k] = pairs[k].first;
    frame[2 * k + 1] = pairs[k].second;
  }
  return frame;
}

frame_bytes start_frame(bool scan) {
  frame_bytes frame{};
  frame[0] = static_cast<uint8_t>(start);
  frame[1] = scan ? 1 : 0;
  return frame;
}

std::optional<probe_settings> parse_greeting(const frame_bytes& frame) {
  probe_settings s;
  for (size_t k = 0; k < settings_size; ++k) {
    // A greeting lists the record in order, so pair k must carry ID k; any other order means this
    // is no greeting.
    if (frame[2 * k] != k) return std::nullopt;
    s.data[k] = frame[2 * k + 1];
    // Every byte the firmware stores is one its edit rule keeps as it is (10 lines or more, a
    // decimation of 1 or a multiple of 8...): anything else did not come from its record.
    const auto kept = stored_value(static_cast<Settings_ID>(k), s.data[k]);
    if (kept && *kept != s.data[k]) return std::nullopt;
  }
  return s;
}

// Brings the client's copy to what the firmware holds after taking the frame. Unlike in a
// greeting, IDs may come in any order, a later pair overrides an earlier one with the same ID, and
// IDs that are not edited are skipped.
void apply_frame(probe_settings* s, const frame_bytes& frame) {
  for (size_t k = 0; k < settings_size; ++k) {
    const auto id = static_cast<Settings_ID>(frame[2 * k]);
    const auto stored = stored_value(id, frame[2 * k + 1]);
    // `end` lies beyond the greeting's bytes; it changes nothing a receiver keeps.
    if (stored && id < settings_size) s->data[id] = *stored;
  }
}

// The decimation really applied, which can differ from the setting: 16 gives 64 on a measured line
// but 8 on an emulated one. Timing and depth must use this value, not the stored byte.
int effective_decimation(const probe_settings& s) {
  const int m = s.data[decimation];
  if (probe_is_emulated(s)) return m == 1 ? 1 : 8;
  return m == 1 ? 1 : (m == 8 ? 8 : 64);
}

line_window probe_window(const probe_settings& s) {
  line_window w{};
  w.points = static_cast<int>(probe_points(s));
  const int m = effective_decimation(s);
  w.sample_period_us = m / adc_rate_hz * 1e6;
  // An emulated line always starts at sample 0 of its image column: the delay does not move it.
  const double first = probe_is_emulated(s) ? 0.0 : probe_delay(s);
  // The delay counts decimated samples: 100 at a decimation of 8 is 800 ADC periods.
  w.start_us = first * w.sample_period_us;
  w.length_us = w.points * w.sample_period_us;
  // Halved because the echo travels to the reflector and back.
  w.depth_step_m = m / adc_rate_hz * sound_speed_m_s / 2.0;
  w.first_depth_m = first * w.depth_step_m;
  return w;
}

sweep_angles probe_angles(const probe_settings& s) {
  sweep_angles a{};
  a.lines = s.data[number_of_line];
  // Single precision, in the firmware's order of operations.
  a.asked_per_line_deg = static_cast<float>(s.data[angle]) / static_cast<float>(a.lines - 1);
  float per_line = a.asked_per_line_deg;
  // The motor cannot move less than one step per line, so a narrow angle over many lines sweeps
  // more than was asked.
  if (per_line < motor_step_deg) per_line = motor_step_deg;
  // The cast drops the fraction: 2.6 steps become 2, and the sector swept is then smaller than the
  // one asked.
  a.steps_per_line = static_cast<int>(per_line / motor_step_deg);
  a.per_line_deg = static_cast<float>(a.steps_per_line) * motor_step_deg;
  a.sector_deg = static_cast<float>(a.lines - 1) * a.per_line_deg;
  return a;
}

size_t frame_elements(const probe_settings& s) { return probe_points(s) + 1; }

// One element more than the points, times the sample width: 1024 points take 2050 bytes at 16 bits
// and 1025 at 8.
size_t frame_size(const probe_settings& s) { return frame_elements(s) * (probe_is_16_bit(s) ? 2 : 1); }

std::string describe_settings(const probe_settings& s) {
  const line_window w = probe_window(s);
  const sweep_angles a = probe_angles(s);
  // The setting as stored; the rate and period printed beside it come from the effective
  // decimation.
  const int m = s.data[decimation];
  std::string text;
  text += format("  transport       (ID 1)     %s\n", probe_is_tcp(s) ? "TCP" : "UDP");
  text += format("  bits            (ID 2)     %d\n", probe_is_16_bit(s) ? 16 : 8);
  text += format("  decimation      (ID 3)     %d: sampling rate %.6g MHz, one sample %.6g us\n", m,
                 1.0 / w.sample_period_us, w.sample_period_us);
  // A measured line set to 16 gets this note, while 1, 8 and 64 are applied as set.
  if (!probe_is_emulated(s) && effective_decimation(s) != m)
    text += format("                             (the ADC decimates by %d for any setting other than 1 and 8)\n",
                   effective_decimation(s));
  text += format("  lines           (ID 4)     %d per image\n", a.lines);
  text += format("  points          (ID 5, 6)  %u: window length %.6g us, %.6g mm\n", probe_points(s),
                 w.length_us, w.points * w.depth_step_m * 1e3);
  text += format("  delay           (ID 7, 8)  %u: window start %.6g us, %.6g mm%s\n", probe_delay(s), w.start_us,
                 w.first_depth_m * 1e3, probe_is_emulated(s) ? " (emulated lines ignore it)" : "");
  text += format("  angle           (ID 9)     %d deg asked; per line %d x %.7g deg (motor steps) = %.7g deg; "
                 "%.7g deg swept\n",
                 s.data[angle], a.steps_per_line, motor_step_deg, a.per_line_deg, a.sector_deg);
  // The byte spans 0 to 1 V, so the default of 50 prints as 0.196078 V.
  text += format("  tgc start       (ID 10)    %d: %.6f V\n", s.data[tgc_start], s.data[tgc_start] / 255.0);
  text += format("  tgc end         (ID 11)    %d: %.6f V\n", s.data[tgc_end], s.data[tgc_end] / 255.0);
  text += format("  line source     (ID 12)    %s\n", probe_is_emulated(s) ? "emulated (image_hand.txt)" : "measured");
  text += format("  start           (ID 13)    %d%s\n", s.data[start], s.data[start] == 1 ? " (a scan runs)" : "");
  text += format("  line frame                 %zu bytes\n", frame_size(s));
  return text;
}
