#pragma once

// What bmode.png shows around the sector, so that a picture shared alone tells its size: a depth
// scale in mm on its left and the outer lines' angles below their ends. The scale is drawn in
// margins around the picture, never on it: the sector's pixels stay those of the bare picture
// (bmode.dcm's frames, the medical viewers', the Python package's).

#include "link/sector_geometry.h"
#include "sinks/bmode/bmode.h"

struct scaled_picture {
  grey_image image;  // the picture in its margins; apex_x, apex_y and pixel_m are those of this image
  int picture_x = 0; // where the bare picture's top left pixel lies in it, and its size
  int picture_y = 0;
  int picture_width = 0;
  int picture_height = 0;
};

// `picture` as scan_convert drew sector `g`, in margins with its depth scale and edge angles.
scaled_picture picture_with_scale(const sector_geometry& g, const grey_image& picture);
