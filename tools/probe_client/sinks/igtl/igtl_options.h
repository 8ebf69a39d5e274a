#pragma once

// The OpenIGTLink options of `scan` and `view`, a group of their own beside the settings options:
// the images go to medical viewers (3D Slicer, MITK, a program of one's own) that connect to us.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

// The port a viewer's OpenIGTLink connector tries first.
constexpr uint16_t igtl_default_port = 18944;
// The protocol's device names are at most 20 bytes.
constexpr size_t igtl_device_name_max = 20;
constexpr char igtl_default_device[] = "Image_Probe";
constexpr char igtl_rf_device[] = "RF_Probe";
constexpr char igtl_settings_device[] = "Settings";

// The protocol has neither authentication nor encryption: the server listens on loopback unless
// told an address, and takes only the viewers named, when a list is given.
constexpr char igtl_default_listen[] = "127.0.0.1";
// A viewer gets a picture at most this often: a screen's pace, not the firmware's sweeps (up to a
// hundred a second).
constexpr double igtl_default_max_rate = 30.0;

struct igtl_options {
  std::optional<int> port;  // no server unless given
  std::string device = igtl_default_device;
  bool rf = false;
  std::string listen = igtl_default_listen;  // an IPv4 or IPv6 literal; 0.0.0.0 or :: for every address
  std::vector<std::string> allow;            // addresses and ADDRESS/BITS; empty: whoever reaches `listen`
  double max_rate = igtl_default_max_rate;   // pictures per second at most, to each viewer
};

// Adds --igtl-port, --igtl-listen, --igtl-allow, --igtl-device, --igtl-rf and --igtl-max-rate to a subcommand,
// under their own heading. Values
// the server could not use (the probe's own ports, a name longer than the protocol carries) are
// refused by the parser with the reason.
void add_igtl_options(CLI::App* app, igtl_options* options);
