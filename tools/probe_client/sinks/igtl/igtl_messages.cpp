/*
 * Builds OpenIGTLink messages as byte vectors and works out where an image lies in space. A
 * placement holds size, spacing, axes and centre; both placement functions derive the centre by
 * pinning one known pixel to a known point, and placement_point applies the same geometry the
 * other way, from index to position. The three message functions fill a message, stamp it and pack
 * it last.
 */
#include "sinks/igtl/igtl_messages.h"

#include <bit>
#include <cstring>

#include <igtlImageMessage.h>
#include <igtlStatusMessage.h>
#include <igtlStringMessage.h>
#include <igtlTimeStamp.h>

namespace {

// The image header carries each dimension in 16 bits.
constexpr int igtl_side_max = 65535;

void set_stamp(igtl::MessageBase* message, igtl_clock::time_point stamp) {
  // Split into whole seconds and the rest: 1.5 s gives 1 and 500000000.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.time_since_epoch()).count();
  igtl::TimeStamp::Pointer t = igtl::TimeStamp::New();
  t->SetTime(static_cast<igtlUint32>(ns / 1000000000), static_cast<igtlUint32>(ns % 1000000000));
  message->SetTimeStamp(t);
}

// Pack lays out the buffer, so it must precede the pointer and the size. The bytes are copied
// because the message owns that buffer.
igtl_bytes packed(igtl::MessageBase* message) {
  message->Pack();
  const auto* bytes = static_cast<const uint8_t*>(message->GetPackPointer());
  return igtl_bytes(bytes, bytes + message->GetPackSize());
}

// Puts pixel (i0, j0, 0) at `at`: the centre follows from the axes and the size.
void place_pixel_at(igtl_placement* p, double i0, double j0, const std::array<double, 3>& at) {
  // The middle of n pixels lies at index (n - 1) / 2. With width 5, i0 = 0 and a spacing of 0.5,
  // the centre is 2 * 0.5 = 1 along the first axis from `at`.
  const double di = (p->size[0] - 1) / 2.0 - i0, dj = (p->size[1] - 1) / 2.0 - j0;
  for (int r = 0; r < 3; ++r)
    p->centre[r] = static_cast<float>(at[r] + di * p->spacing[0] * p->axes[0][r] + dj * p->spacing[1] * p->axes[1][r]);
}

// In RAS coordinates x grows to the right and z upward, hence the minus signs.
constexpr std::array<float, 3> toward_left{-1, 0, 0}, downward{0, 0, -1};

}  // namespace

igtl_placement bmode_placement(const grey_image& image) {
  igtl_placement p;
  p.size = {image.width, image.height, 1};
  const auto mm = static_cast<float>(image.pixel_m * 1e3);
  p.spacing = {mm, mm, mm};
  // The third axis is the cross product of the first two, which keeps the frame right-handed;
  // rf_placement swaps those two, so its sign turns.
  p.axes = {toward_left, downward, std::array<float, 3>{0, -1, 0}};
  // The sector's apex becomes the origin.
  place_pixel_at(&p, image.apex_x, image.apex_y, {0, 0, 0});
  return p;
}

igtl_placement rf_placement(int lines, int points, double first_depth_mm, double depth_step_mm, double per_line_deg) {
  igtl_placement p;
  p.size = {points, lines, 1};
  // The second spacing is in degrees per line, not millimetres, so the data lie as an unbent
  // rectangle.
  p.spacing = {static_cast<float>(depth_step_mm), static_cast<float>(per_line_deg), 1.0f};
  p.axes = {downward, toward_left, std::array<float, 3>{0, 1, 0}};
  // With 3 points, a first depth of 5 and a step of 0.1, the centre's z is -5 - 1 * 0.1 = -5.1.
  place_pixel_at(&p, 0, 0, {0, 0, -first_depth_mm});
  return p;
}

std::array<double, 3> placement_point(const igtl_placement& p, double i, double j, double k) {
  const double d[3] = {i - (p.size[0] - 1) / 2.0, j - (p.size[1] - 1) / 2.0, k - (p.size[2] - 1) / 2.0};
  std::array<double, 3> at{};
  for (int r = 0; r < 3; ++r) {
    at[r] = p.centre[r];
    for (int a = 0; a < 3; ++a) at[r] += d[a] * p.spacing[a] * p.axes[a][r];
  }
  return at;
}

igtl_bytes igtl_image_bytes(const std::string& device, const igtl_placement& placement, bool int16,
                            const void* pixels, igtl_clock::time_point stamp) {
  // A side out of range gives an empty result, which the caller has to tell from a message.
  for (int side : placement.size)
    if (side < 1 || side > igtl_side_max) return {};
  igtl::ImageMessage::Pointer m = igtl::ImageMessage::New();
  m->SetDeviceName(device.c_str());
  m->SetDimensions(placement.size[0], placement.size[1], placement.size[2]);
  m->SetSpacing(placement.spacing[0], placement.spacing[1], placement.spacing[2]);
  m->SetScalarType(int16 ? igtl::ImageMessage::TYPE_INT16 : igtl::ImageMessage::TYPE_UINT8);
  // The pixels go as they lie in memory; the header says in which byte order.
  m->SetEndian(std::endian::native == std::endian::little ? igtl::ImageMessage::ENDIAN_LITTLE
                                                          : igtl::ImageMessage::ENDIAN_BIG);
  m->SetCoordinateSystem(igtl::ImageMessage::COORDINATE_RAS);
  std::array<std::array<float, 3>, 3> axes = placement.axes;
  m->SetNormals(axes[0].data(), axes[1].data(), axes[2].data());
  // The origin of an OpenIGTLink image is its centre, not its first pixel.
  m->SetOrigin(placement.centre[0], placement.centre[1], placement.centre[2]);
  // Follows the dimensions and the scalar type, which set the buffer's size. `pixels` must hold
  // that many bytes: the product of the sides, doubled for int16.
  m->AllocateScalars();
  std::memcpy(m->GetScalarPointer(), pixels, static_cast<size_t>(m->GetImageSize()));
  set_stamp(m, stamp);
  return packed(m);
}

igtl_bytes igtl_status_bytes(const std::string& device, int code, const std::string& error_name,
                             const std::string& text, igtl_clock::time_point stamp) {
  igtl::StatusMessage::Pointer m = igtl::StatusMessage::New();
  m->SetDeviceName(device.c_str());
  m->SetCode(code);
  m->SetSubCode(0);
  m->SetErrorName(error_name.c_str());
  m->SetStatusString(text.c_str());
  set_stamp(m, stamp);
  return packed(m);
}

igtl_bytes igtl_string_bytes(const std::string& device, const std::string& text, igtl_clock::time_point stamp) {
  igtl::StringMessage::Pointer m = igtl::StringMessage::New();
  m->SetDeviceName(device.c_str());
  // Passed as a C string, so the text ends at its first zero byte.
  m->SetString(text.c_str());
  set_stamp(m, stamp);
  return packed(m);
}
