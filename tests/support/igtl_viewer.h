#pragma once

// A viewer of the probe's OpenIGTLink server written with the OpenIGTLink library alone: its
// client socket and its message classes, every body unpacked with its CRC checked.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <igtlClientSocket.h>
#include <igtlImageMessage.h>
#include <igtlMessageHeader.h>
#include <igtlStatusMessage.h>
#include <igtlStringMessage.h>

struct igtl_received {
  std::string type, device;
  double stamp = 0;  // seconds since 1970
  bool crc_ok = false;
  // IMAGE
  std::array<int, 3> size{};
  std::array<float, 3> spacing{};
  std::array<float, 3> origin{};
  std::array<std::array<float, 3>, 3> axes{};  // of i, j and k
  int scalar_type = 0, endian = 0, coordinate = 0;
  std::vector<uint8_t> pixels;
  // STATUS
  int code = 0;
  std::string error_name;
  // the STATUS text, or the STRING
  std::string text;

  // Pixel (i, j) of a one-slice image.
  int uint8_at(int i, int j) const {
    if (i < 0 || j < 0 || i >= size[0] || j >= size[1]) return -1;
    return pixels[static_cast<size_t>(j) * size[0] + i];
  }
  int16_t int16_at(int i, int j) const {
    int16_t v = 0;
    std::memcpy(&v, pixels.data() + 2 * (static_cast<size_t>(j) * size[0] + i), 2);
    return v;
  }
  // Where RAS point p lies in pixels (fractional) along i and j: the origin is the image's centre.
  std::array<double, 2> pixel_of(const std::array<double, 3>& p) const {
    std::array<double, 2> at{};
    for (int a = 0; a < 2; ++a) {
      double along = 0;
      for (int r = 0; r < 3; ++r) along += (p[r] - origin[r]) * axes[a][r];
      at[a] = along / spacing[a] + (size[a] - 1) / 2.0;
    }
    return at;
  }
};

// Reads one whole message through read(buffer, length), which fills the buffer or fails. False
// when the bytes end; a message of another type is read and kept with its header only.
template <typename Read>
bool igtl_read(Read read, igtl_received* out) {
  igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
  header->InitPack();
  if (!read(header->GetPackPointer(), header->GetPackSize())) return false;
  header->Unpack();
  *out = igtl_received{};
  out->type = header->GetDeviceType();
  out->device = header->GetDeviceName();
  igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
  header->GetTimeStamp(stamp);
  out->stamp = stamp->GetTimeStamp();

  auto body = [&](igtl::MessageBase* m) {
    m->SetMessageHeader(header);
    m->AllocatePack();
    if (!read(m->GetPackBodyPointer(), m->GetPackBodySize())) return false;
    out->crc_ok = (m->Unpack(1) & igtl::MessageHeader::UNPACK_BODY) != 0;
    return true;
  };
  if (out->type == "IMAGE") {
    igtl::ImageMessage::Pointer m = igtl::ImageMessage::New();
    if (!body(m)) return false;
    if (!out->crc_ok) return true;
    m->GetDimensions(out->size.data());
    m->GetSpacing(out->spacing.data());
    m->GetOrigin(out->origin.data());
    m->GetNormals(out->axes[0].data(), out->axes[1].data(), out->axes[2].data());
    out->scalar_type = m->GetScalarType();
    out->endian = m->GetEndian();
    out->coordinate = m->GetCoordinateSystem();
    const auto* pixels = static_cast<const uint8_t*>(m->GetScalarPointer());
    out->pixels.assign(pixels, pixels + m->GetImageSize());
  } else if (out->type == "STATUS") {
    igtl::StatusMessage::Pointer m = igtl::StatusMessage::New();
    if (!body(m)) return false;
    out->code = m->GetCode();
    out->error_name = m->GetErrorName();
    out->text = m->GetStatusString();
  } else if (out->type == "STRING") {
    igtl::StringMessage::Pointer m = igtl::StringMessage::New();
    if (!body(m)) return false;
    out->text = m->GetString();
  } else {
    std::vector<uint8_t> skipped(static_cast<size_t>(header->GetBodySizeToRead()));
    if (!read(skipped.data(), static_cast<int>(skipped.size()))) return false;
  }
  return true;
}

// Unpacks the messages packed one after another in `bytes`.
inline std::vector<igtl_received> igtl_unpack_all(const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  auto read = [&](void* buffer, int length) {
    if (length < 0 || at + static_cast<size_t>(length) > bytes.size()) return false;
    std::memcpy(buffer, bytes.data() + at, static_cast<size_t>(length));
    at += static_cast<size_t>(length);
    return true;
  };
  std::vector<igtl_received> all;
  for (igtl_received m; igtl_read(read, &m);) all.push_back(std::move(m));
  return all;
}

// A viewer connected to a server on this machine, reading in a thread of its own until the server
// closes the connection.
class igtl_viewer {
 public:
  ~igtl_viewer() { join(); }

  // Tries until the server listens or the time is up.
  bool connect(int port, int timeout_ms, const char* address = "127.0.0.1") {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
      socket_ = igtl::ClientSocket::New();
      if (socket_->ConnectToServer(address, port) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Reads one message now; false when the connection ends.
  bool read_one(igtl_received* m) {
    return igtl_read([this](void* buffer, int length) { return socket_->Receive(buffer, length) == length; }, m);
  }
  // Reads `length` bytes of whatever comes.
  bool read_raw(int length) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    return socket_->Receive(bytes.data(), length) == length;
  }
  void leave() { socket_->CloseSocket(); }

  void read_all_in_background() {
    reader_ = std::thread([this] {
      for (igtl_received m; read_one(&m);) {
        const bool image = m.type == "IMAGE";
        messages.push_back(std::move(m));
        if (image) images_.fetch_add(1);
      }
    });
  }
  // IMAGE messages read so far, while it reads.
  int images_read() const { return images_.load(); }
  void join() {
    if (reader_.joinable()) reader_.join();
  }

  std::vector<igtl_received> of_type(const std::string& type) const {
    std::vector<igtl_received> found;
    for (const auto& m : messages)
      if (m.type == type) found.push_back(m);
    return found;
  }

  std::vector<igtl_received> messages;  // read them after join()

 private:
  igtl::ClientSocket::Pointer socket_;
  std::thread reader_;
  std::atomic<int> images_{0};
};
