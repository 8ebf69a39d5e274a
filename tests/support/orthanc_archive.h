#pragma once

// Debian's Orthanc as the archive of a whole-process test, in the test's own network namespace.

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

constexpr char orthanc_binary[] = "/usr/sbin/Orthanc";
bool orthanc_installed();

enum class orthanc_setup {
  // As an archive of a clinic is set up: on ports of its own, it knows one modality (calling AE
  // title PROBE) and takes stores from it alone, and checks its own AE title.
  checking,
  // As Debian installs it: AE title ORTHANC, DICOM on 4242, the REST API on 8042, any caller and
  // any called AE title taken.
  as_installed,
};

struct orthanc_archive {
  pid_t pid = -1;
  uint16_t dicom_port = 0, http_port = 0;
  std::string dir;
  std::string address() const { return "ORTHANC@127.0.0.1:" + std::to_string(dicom_port); }
  // Starts it with its database and log in `where`; true once both its ports take connections.
  bool start(const std::string& where, orthanc_setup setup = orthanc_setup::checking);
  void stop();
  ~orthanc_archive() { stop(); }
};

// `count` TCP ports free on loopback, all different: each is held until the last is picked (ports
// picked one after another may be the same one twice).
std::vector<uint16_t> free_ports(size_t count);
