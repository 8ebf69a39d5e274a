// `view`: the live view. The web server and the engine that holds the probe, wired together.

#include <climits>
#include <cstdio>
#include <filesystem>

#include <unistd.h>

#include "cli/commands.h"
#include "sinks/dicom/dicom_worker.h"
#include "sinks/igtl/igtl_server.h"
#include "common/messages.h"
#include "view/view_engine.h"
#include "view/web_server.h"

namespace {

// The page's files lie beside the tool, in the build tree as after installing:
// <directory of probe_client>/../share/probe_client/web.
std::string default_web_root() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::filesystem::path exe = n > 0 ? std::filesystem::path(std::string(path, static_cast<size_t>(n))) : "probe_client";
  return (exe.parent_path().parent_path() / "share" / "probe_client" / "web").string();
}

std::string page_address(const listen_address& at) {
  if (!at.unspecified) return "http://" + authority_of(at) + "/";
  return std::string("http://") + (at.v6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(at.port) +
         "/ (or this computer's address on your network)";
}

}  // namespace

int run_view(const std::string& host, const setting_options& o, const view_command_options& v) {
  if (!all_accepted(requests_of(o))) return 2;
  listen_address listen;
  std::string error;
  if (!parse_listen(v.listen, &listen, &error)) {
    fail(error);
    return 2;
  }
  view_options options;
  options.host = host;
  options.settings = o;
  options.record_dir = v.record_dir;
  options.first_line_timeout_s = v.first_line_timeout_s;
  if (!parse_drops(v.drops, &options.drops, &error)) {
    fail(error);
    return 2;
  }

  request_inbox inbox;
  const auto server = web_server::start(listen, v.web_root.empty() ? default_web_root() : v.web_root, &inbox, &error);
  if (!server) {
    fail(error);
    return 1;
  }
  // After the server, whose requests it may still answer as it ends, and before the engine, whose
  // recordings' bmode.dcm it makes.
  dicom_worker dicom(v.pacs, v.patient);
  options.dicom = &dicom;
  if (!listen.loopback)
    fail("warning: listening on " + authority_of(listen) +
         ", not on loopback only: anyone who can reach this address can drive the probe");
  // Viewers may connect before the firmware answers: they hear that it is being reached.
  std::unique_ptr<igtl_server> igtl;
  if (v.igtl.port) {
    igtl = open_igtl_server({v.igtl}, {false, false, "connecting to the firmware"});
    if (!igtl) return 1;
  }
  std::fprintf(stderr, "open %s\n", page_address(server->listening()).c_str());
  view_engine engine(options, &inbox, server.get());
  if (igtl) engine.add_image_server(igtl.get());
  const int status = engine.run();
  if (igtl) igtl->close();
  return status;
}
