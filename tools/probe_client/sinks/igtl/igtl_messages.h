#pragma once

// The OpenIGTLink messages of the probe: its images (IMAGE), its state (STATUS) and its settings
// (STRING), each packed by the OpenIGTLink library, CRC included, into the bytes that go out.
//
// Positions are in millimetres in RAS (x toward the patient's right, y anterior, z superior), the
// coordinate system the protocol and 3D Slicer use. An IMAGE message's origin is the position of
// the image's centre, pixel ((size - 1) / 2) along each index, as the protocol defines it.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sinks/bmode/bmode.h"

struct igtl_placement {
  std::array<int, 3> size{1, 1, 1};             // pixels along i, j, k
  std::array<float, 3> spacing{1, 1, 1};        // between neighbouring pixels along i, j, k
  std::array<std::array<float, 3>, 3> axes{};   // unit vectors of i, j and k in RAS
  std::array<float, 3> centre{};                // the message's origin
};

// The B-mode picture as bmode.png draws it: the apex at (0, 0, 0), its columns (i, line 0's side
// first) toward the patient's left (-x), its rows (j, depth) downward (-z), one slice (k along -y).
// In Slicer's coronal view it looks as bmode.png does. Spacing: the pixel's edge in mm, all three.
igtl_placement bmode_placement(const grey_image& image);

// The raw lines of one sweep, line 0 first, as a grid of depth by angle: i the sample, downward
// (-z), spaced by the depth step in mm; j the line, toward -x, spaced by the angle per line in
// degrees. Element (i, j) lies at x = -j * angle per line, z = -(first depth + i * depth step).
igtl_placement rf_placement(int lines, int points, double first_depth_mm, double depth_step_mm,
                            double per_line_deg);

// Where pixel (i, j, k) lies.
std::array<double, 3> placement_point(const igtl_placement& p, double i, double j, double k);

using igtl_bytes = std::vector<uint8_t>;
using igtl_clock = std::chrono::system_clock;

// An IMAGE of 8-bit unsigned grey (int16 false) or little-endian int16 pixels, i fastest; its time
// stamp `stamp`. Empty when a side is longer than the 65535 pixels the protocol carries.
igtl_bytes igtl_image_bytes(const std::string& device, const igtl_placement& placement, bool int16,
                            const void* pixels, igtl_clock::time_point stamp);
// A STATUS with the protocol's status code (1 OK, 13 not ready ...) and a text for people.
igtl_bytes igtl_status_bytes(const std::string& device, int code, const std::string& error_name,
                             const std::string& text, igtl_clock::time_point stamp);
igtl_bytes igtl_string_bytes(const std::string& device, const std::string& text, igtl_clock::time_point stamp);
