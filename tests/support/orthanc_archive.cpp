/*
 * Runs an Orthanc server as a child process for tests. start writes a JSON configuration into the
 * working directory, forks the server with its output going to a log file, then polls both ports
 * until they accept a connection. The pid kept by start is what stop uses to end the server, and
 * -1 there means there is nothing to stop.
 */
#include "orthanc_archive.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client_support.h"
#include "process_harness.h"

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

bool takes_connections(uint16_t port) {
  // Only whether the connection is accepted matters: no data is sent and the socket is closed at
  // once.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = loopback(port);
  const bool taken = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return taken;
}

}  // namespace

bool orthanc_installed() { return access(orthanc_binary, X_OK) == 0; }

std::vector<uint16_t> free_ports(size_t count) {
  std::vector<int> held;
  std::vector<uint16_t> ports;
  for (size_t k = 0; k < count; ++k) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    // Binding to port 0 lets the kernel pick a free port, and getsockname then reads back which
    // one it was.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    held.push_back(fd);
    ports.push_back(ntohs(a.sin_port));
  }
  for (const int fd : held) close(fd);
  return ports;
}

bool orthanc_archive::start(const std::string& where, orthanc_setup setup) {
  dir = where;
  std::filesystem::create_directories(dir + "/db");
  const bool checking = setup == orthanc_setup::checking;
  if (checking) {
    const std::vector<uint16_t> ports = free_ports(2);
    dicom_port = ports[0], http_port = ports[1];
  } else {
    dicom_port = 4242, http_port = 8042;
  }
  // One flag sets three options: under checking the called title is verified and echo and store
  // are not open to every caller, otherwise it is the reverse.
  nlohmann::json config = {
      {"Name", "probe-test"},
      {"StorageDirectory", dir + "/db"},
      {"IndexDirectory", dir + "/db"},
      {"DicomAet", "ORTHANC"},
      {"DicomPort", dicom_port},
      {"HttpPort", http_port},
      {"RemoteAccessAllowed", false},
      {"AuthenticationEnabled", false},
      {"DicomCheckCalledAet", checking},
      {"DicomAlwaysAllowEcho", !checking},
      {"DicomAlwaysAllowStore", !checking},
      {"Plugins", nlohmann::json::array()},
  };
  if (checking) {
    config["DicomCheckModalityHost"] = false;
    // The nested braces become a JSON object with the key probe, whose value is the array of
    // title, host and port.
    config["DicomModalities"] = {{"probe", {"PROBE", "127.0.0.1", 104}}};
  }
  std::ofstream(dir + "/orthanc.json") << config.dump(2);
  pid = fork();
  if (pid == 0) {
    // The kernel kills the server when the thread that forked it ends, so an aborted test leaves
    // none behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = open((dir + "/orthanc.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    const std::string config_path = dir + "/orthanc.json";
    execl(orthanc_binary, orthanc_binary, config_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(start_timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (takes_connections(http_port) && takes_connections(dicom_port)) return true;
    // A child that has already exited, for example with 127 because exec failed, ends the wait
    // early instead of using up the timeout.
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid = -1;
  return false;
}

void orthanc_archive::stop() {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // SIGTERM gives the server up to 20 seconds to end by itself before it is killed.
  if (wait_client(pid, 20000) < 0) kill(pid, SIGKILL);
  pid = -1;
}
