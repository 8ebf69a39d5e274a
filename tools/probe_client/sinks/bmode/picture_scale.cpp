/*
 * Puts a finished sector picture on a larger black canvas and draws a depth ruler to its left and
 * two angle labels beneath it. picture_with_scale first fixes letter size and tick step, then
 * measures the texts to size the margins, and only then allocates the canvas, copies the pixels
 * and draws. Text goes through write_text, which sets pixels through put. Positions are worked out
 * in the bare picture's pixels and shifted by picture_x and picture_y, so those must be final
 * before drawing starts.
 */
#include "sinks/bmode/picture_scale.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr double degrees = M_PI / 180.0;
constexpr uint8_t ink = 200;  // the scale's grey, brighter than the sector's outline
// One byte, so that text.size() counts it as one glyph in lettering::width; in UTF-8 the sign
// would take two.
constexpr char degree_sign = '\x01';

// 5 x 7 glyphs, a row a byte, the leftmost pixel the highest of five bits.
struct glyph {
  char c;
  std::array<uint8_t, 7> rows;
};
constexpr glyph glyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}},
    {degree_sign, {0x0C, 0x12, 0x12, 0x0C, 0x00, 0x00, 0x00}},
};

// The size of the lettering: glyphs grow with the picture, so that they read alike at any height.
struct lettering {
  int scale;
  // Each glyph advances six columns, five drawn and one blank; the last blank is taken off. "mm"
  // at scale 2 is 2 * 6 * 2 - 2 = 22 pixels.
  int width(const std::string& text) const { return static_cast<int>(text.size()) * 6 * scale - scale; }
  int height() const { return 7 * scale; }
};

// Clips to the canvas, so callers may draw across an edge without checking first.
void put(grey_image* image, int x, int y) {
  if (x >= 0 && y >= 0 && x < image->width && y < image->height)
    image->pixels[static_cast<size_t>(y) * image->width + x] = ink;
}

void write_text(grey_image* image, const lettering& l, const std::string& text, int x, int y) {
  for (const char c : text) {
    // A character without a glyph draws nothing but still advances, which keeps the drawn text in
    // step with lettering::width.
    const glyph* g = std::find_if(std::begin(glyphs), std::end(glyphs), [c](const glyph& gl) { return gl.c == c; });
    if (g != std::end(glyphs))
      for (int row = 0; row < 7; ++row)
        for (int column = 0; column < 5; ++column)
          if (g->rows[row] & (0x10 >> column))
            for (int dy = 0; dy < l.scale; ++dy)
              for (int dx = 0; dx < l.scale; ++dx) put(image, x + column * l.scale + dx, y + row * l.scale + dy);
    x += 6 * l.scale;
  }
}

// "-22.1°": an outer line's angle from the sector's middle.
std::string angle_text(double deg) {
  char text[32];
  // Rounded before printing so that a tiny negative angle can be caught: -0.04 becomes -0.0, which
  // equals 0.0 and prints as "+0.0", not "-0.0".
  const double shown = std::round(deg * 10.0) / 10.0;
  std::snprintf(text, sizeof text, "%+.1f", shown == 0.0 ? 0.0 : shown);
  return std::string(text) + degree_sign;
}

// Ticks every `step` mm, the smallest of these that leaves room for their labels.
int tick_step_mm(double pixel_mm, const lettering& l) {
  // Ticks must lie at least four letter heights apart. At 0.25 mm a pixel and scale 2 that is 56
  // pixels: 10 mm gives 40, too few, 20 mm gives 80 and is taken.
  for (const int step : {1, 2, 5, 10, 20, 50, 100, 200, 500})
    if (step / pixel_mm >= 4 * l.height()) return step;
  return 1000;
}

}  // namespace

scaled_picture picture_with_scale(const sector_geometry& g, const grey_image& picture) {
  // Integer division: a height of 600 gives scale 2, and anything under 300 is raised to 1.
  const lettering l{std::clamp(picture.height / 300, 1, 4)};
  const double pixel_mm = picture.pixel_m * 1e3;
  const double r_min_mm = g.first_depth_m * 1e3;
  const double r_max_mm = (g.first_depth_m + (g.points - 1) * g.depth_step_m) * 1e3;
  const int step = tick_step_mm(pixel_mm, l);
  // The 1e-9 keeps a tick at an end of the range when rounding has moved the depth slightly off a
  // multiple of the step.
  const int first_tick = static_cast<int>(std::ceil(r_min_mm / step - 1e-9)) * step;
  const int last_tick = static_cast<int>(std::floor(r_max_mm / step + 1e-9)) * step;
  const int tick = 3 * l.scale, gap = 2 * l.scale;

  // The ends of the outer lines, and their angles below them.
  const std::string angles[2] = {angle_text(line_angle_deg(g, 0)), angle_text(line_angle_deg(g, g.lines - 1))};
  // In the bare picture's pixels, before any margin. At 160 mm, 0.25 mm a pixel and -30 degrees,
  // the end lies 640 * 0.5 = 320 pixels left of the apex.
  double end_x[2];
  for (int k = 0; k < 2; ++k)
    end_x[k] = picture.apex_x + r_max_mm / pixel_mm * std::sin(line_angle_deg(g, k == 0 ? 0 : g.lines - 1) * degrees);

  // The unit shares the labels' column, so it sets the least width.
  int label_width = l.width("mm");
  for (int d = first_tick; d <= last_tick; d += step) label_width = std::max(label_width, l.width(std::to_string(d)));
  scaled_picture out;
  out.picture_width = picture.width;
  out.picture_height = picture.height;
  out.picture_x = label_width + gap + tick + 1;  // the ruler takes the column left of the picture
  out.picture_y = l.height() + l.height() / 2 + 2 * gap;  // the unit above the first label
  const int right_overhang = static_cast<int>(std::ceil(end_x[1] + l.width(angles[1]) / 2.0)) - (picture.width - 1);
  // The ruler's column already gives the left label room, so only what sticks out beyond it widens
  // the margin. This must use picture_x before the next statement enlarges it.
  const int left_overhang = l.width(angles[0]) / 2 - static_cast<int>(std::floor(end_x[0])) - out.picture_x;
  out.picture_x += std::max(0, left_overhang);

  grey_image& image = out.image;
  image.width = out.picture_x + picture.width + std::max(0, right_overhang) + l.scale;
  // The space below the picture must agree with angle_y further down, plus one letter height and a
  // gap.
  image.height = out.picture_y + picture.height + l.height() / 2 + 2 * gap + l.height() + gap;
  image.pixel_m = picture.pixel_m;
  image.apex_x = picture.apex_x + out.picture_x;
  image.apex_y = picture.apex_y + out.picture_y;
  image.pixels.assign(static_cast<size_t>(image.width) * image.height, 0);
  for (int y = 0; y < picture.height; ++y)
    std::copy_n(picture.pixels.begin() + static_cast<ptrdiff_t>(y) * picture.width, picture.width,
                image.pixels.begin() + static_cast<ptrdiff_t>(y + out.picture_y) * image.width + out.picture_x);

  // Depth straight down from the apex: a ruler beside the picture, a label at each tick.
  const auto depth_y = [&](double mm) { return static_cast<int>(std::lround(image.apex_y + mm / pixel_mm)); };
  // The ruler stands in the last margin column and its ticks run leftwards, so neither touches the
  // sector's pixels.
  const int ruler_x = out.picture_x - 1;
  for (int y = depth_y(r_min_mm); y <= depth_y(r_max_mm); ++y) put(&image, ruler_x, y);
  for (int d = first_tick; d <= last_tick; d += step) {
    const int y = depth_y(d);
    for (int x = ruler_x - tick; x < ruler_x; ++x) put(&image, x, y);
    const std::string label = std::to_string(d);
    write_text(&image, l, label, ruler_x - tick - gap - l.width(label), y - l.height() / 2);
  }
  write_text(&image, l, "mm", ruler_x - tick - gap - l.width("mm"),
             depth_y(first_tick) - l.height() / 2 - gap - l.height());

  const int angle_y = out.picture_y + picture.height + l.height() / 2 + 2 * gap;
  for (int k = 0; k < 2; ++k) {
    const int width = l.width(angles[k]);
    const int x = static_cast<int>(std::lround(end_x[k] + out.picture_x - width / 2.0));
    // The margins leave room for both labels, but half of an odd width can still round to -1; the
    // clamp brings it back.
    write_text(&image, l, angles[k], std::clamp(x, 0, image.width - width), angle_y);
  }
  return out;
}
