#pragma once

#include <atomic>
#include <cstdint>

// Byte identifiers of the settings record.
enum Settings_ID : uint32_t {
  na = 0,
  tcp_udp = 1,
  number_of_bit = 2,
  decimation = 3,
  number_of_line = 4,
  number_of_point_msb = 5,
  number_of_point_lsb = 6,
  delay_msb = 7,
  delay_lsb = 8,
  angle = 9,
  tgc_start = 10,
  tgc_end = 11,
  emulator = 12,
  start = 13,
  settings_size = 14,  // a count: the IDs below it are those a greeting carries
  client_id = 15,
  ready = 16,
  end = 17,
};

constexpr int settings_bytes = 18;
constexpr int settings_frame_bytes = 2 * settings_size;  // 14 (ID, value) pairs

// The one record of probe parameters and run flags. The settings command thread writes it byte by
// byte while the acceptor, the scan thread and main read it, so every byte is atomic. Create it
// value-initialised (`Settings{}`), which zero-fills it.
struct Settings {
  std::atomic<uint8_t> data[settings_bytes];
};

void Settings_init(Settings* settings);
// Applies the edit rule of one ID; refused or clamped values print a "Warning" line.
void Settings_edit(Settings* settings, Settings_ID id, int32_t value);
// Applies the 14 (ID, value) pairs of a 28-byte settings frame in order.
void Settings_edit_from_TCP_buffer(Settings* settings, const uint8_t* buffer);
void Settings_edit_number_of_point(Settings* settings, int32_t number);
void Settings_edit_delay(Settings* settings, int32_t delay);

// The getters and the report read the shared record in place instead of taking a copy.
uint32_t Settings_get_value(const Settings& settings, Settings_ID id);
uint32_t Settings_get_number_of_point(const Settings& settings);
uint32_t Settings_get_delay(const Settings& settings);
// The decimation the ADC applies: the board decimates by 1, 8 or 64 only, so every stored value
// from 16 to 248 samples at 125 MHz / 64. The stored byte stays as edited.
constexpr uint32_t adc_decimation_of(uint32_t stored) { return stored == 1 ? 1 : (stored == 8 ? 8 : 64); }
uint32_t Settings_get_adc_decimation(const Settings& settings);
void Settings_print(const Settings& settings);
