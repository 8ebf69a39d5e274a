// `view`: the live view. The web server and the engine that holds the probe, wired together.

#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/commands.h"
#include "sinks/dicom/dicom_worker.h"
#include "sinks/igtl/igtl_server.h"
#include "common/messages.h"
#include "view/view_engine.h"
#include "view/web_access.h"
#include "view/web_server.h"
#include "view/web_tls.h"

namespace {

// The page's files lie beside the tool, in the build tree as after installing:
// <directory of probe_client>/../share/probe_client/web.
std::string default_web_root() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::filesystem::path exe = n > 0 ? std::filesystem::path(std::string(path, static_cast<size_t>(n))) : "probe_client";
  return (exe.parent_path().parent_path() / "share" / "probe_client" / "web").string();
}

std::string with_port(const std::string& name, bool v6, uint16_t port) {
  return (v6 ? "[" + name + "]" : name) + ":" + std::to_string(port);
}

// The addresses to open the page at from another computer, the token in each: the one listened
// on, or for every address each of this computer's (but loopback and link-local IPv6, which a
// browser cannot name) and NAME.local; then the loopback one, which needs no token.
std::vector<std::string> token_addresses(const listen_address& at, const std::string& token) {
  std::vector<std::string> out;
  const std::string scheme = at.tls ? "https://" : "http://";
  const std::string query = "/?token=" + token;
  if (!at.unspecified) return {scheme + authority_of(at) + query};
  const board_names names = board_names_now({});
  for (const std::string& a : names.addresses) {
    const bool v6 = a.find(':') != std::string::npos;
    if (loopback_address(a) || (v6 && !at.v6) || a.rfind("fe80:", 0) == 0) continue;
    out.push_back(scheme + with_port(a, v6, at.port) + query);
  }
  if (!names.hostname.empty()) out.push_back(scheme + with_port(names.hostname + ".local", false, at.port) + query);
  out.push_back(scheme + (at.v6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(at.port) +
                "/ (on this computer, no token)");
  return out;
}

// The certificate the page is served with: the user's when given, else off loopback the view's
// own beside the token; none on loopback. False after saying why it could not be had.
bool page_certificate(const view_command_options& v, const listen_address& listen, const std::string& token_path,
                      std::optional<tls_identity>* out) {
  std::string error, made;
  if (!v.tls_cert.empty()) {
    *out = user_tls_identity(v.tls_cert, v.tls_key, &error);
    made = "given with --tls-cert, " + v.tls_cert;
  } else if (!listen.loopback) {
    const std::string path = own_certificate_path(token_path);
    *out = own_tls_identity(path, certificate_names_now(), &made, &error);
    made = "kept in " + path + (made.empty() ? "" : ", " + made + " at this start");
  } else {
    return true;
  }
  if (!*out) {
    fail(error);
    return false;
  }
  fail("the page's certificate (" + made + ") has the SHA-256 fingerprint " + (*out)->fingerprint +
       ": a browser that asks shows it; accept the certificate only when they are the same");
  return true;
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
  // A recording is replayed with its own settings, and no firmware is reached for others.
  std::optional<replay_source> replay;
  if (!v.replay.empty()) {
    if (!requests_of(o).empty()) {
      fail("--replay plays the recording with the settings it was made with: give no setting options with it");
      return 2;
    }
    replay = replay_source::open(v.replay, &error);
    if (!replay) {
      fail("cannot replay " + v.replay + ": " + error);
      return 1;
    }
    for (const std::string& note : replay->notes()) fail(v.replay + ": " + note);
  }
  view_options options;
  options.host = host;
  options.settings = o;
  options.record_dir = v.record_dir;
  options.first_line_timeout_s = v.first_line_timeout_s;
  options.page_envelope = v.page_envelope;
  options.no_firmware = replay.has_value();
  if (!parse_drops(v.drops, &options.drops, &error)) {
    fail(error);
    return 2;
  }

  view_access access;
  access.allowed_hosts = v.allow_hosts;
  const std::string token_path = v.token_file.empty() ? default_token_path() : v.token_file;
  if (!listen.loopback) {
    const auto token = view_token(token_path, &error);
    if (!token) {
      fail(error);
      return 1;
    }
    access.token = *token;
  }

  std::optional<tls_identity> tls;
  if (!page_certificate(v, listen, token_path, &tls)) return 1;

  request_inbox inbox;
  const auto server = web_server::start(listen, v.web_root.empty() ? default_web_root() : v.web_root, &inbox, &error,
                                        access, tls ? &*tls : nullptr);
  if (!server) {
    fail(error);
    return 1;
  }
  // After the server, whose requests it may still answer as it ends, and before the engine, whose
  // recordings' bmode.dcm it makes.
  dicom_worker dicom(v.pacs, v.patient);
  options.dicom = &dicom;
  if (!listen.loopback)
    fail("listening on " + authority_of(listen) + ": on any address but loopback the page asks for the token kept in " +
         token_path + "; whoever has it can drive the probe");
  // Viewers may connect before the firmware answers: they hear that it is being reached.
  std::unique_ptr<igtl_server> igtl;
  if (v.igtl.port) {
    igtl = open_igtl_server({v.igtl}, {false, false, replay ? "opening a replay" : "connecting to the firmware"});
    if (!igtl) return 1;
  }
  if (listen.loopback)
    std::fprintf(stderr, "open %s://%s/\n", tls ? "https" : "http", authority_of(server->listening()).c_str());
  else
    for (const std::string& address : token_addresses(server->listening(), access.token))
      std::fprintf(stderr, "open %s\n", address.c_str());
  view_engine engine(options, &inbox, server.get());
  if (igtl) engine.add_image_server(igtl.get());
  if (replay) engine.start_replay(std::move(*replay));
  const int status = engine.run();
  if (igtl) igtl->close();
  return status;
}
