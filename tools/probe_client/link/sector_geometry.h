#pragma once

// Where a run's lines and samples lie: the sector a sweep covers, as every stage that places a
// sample (the receiving, the pictures, the page, the medical viewers) takes it.

// The sector a sweep covers, in the image's plane: beam angle 0 points straight down from the
// apex, line 0 lies on the left.
struct sector_geometry {
  int lines;
  int points;
  float per_line_deg;   // angle between neighbouring lines
  double first_depth_m; // depth of sample 0
  double depth_step_m;  // depth between neighbouring samples
  bool operator==(const sector_geometry&) const = default;
};

// Beam angle of line `line` (fractional lines allowed), degrees from straight down.
inline double line_angle_deg(const sector_geometry& g, double line) {
  return (line - (g.lines - 1) / 2.0) * g.per_line_deg;
}
