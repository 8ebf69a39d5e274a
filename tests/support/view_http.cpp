/*
 * Talks to the view's HTTP API with one blocking request per connection, and starts the view as a
 * child process. start_view polls the child's two output files until they show it is ready, and
 * hands back the port it found there. That port is what request, post, state and wait_state need,
 * so a test starts the view before it calls them.
 */
#include "view_http.h"

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <thread>

#include <signal.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "client_support.h"
#include "process_harness.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

http_reply request(uint16_t port, http::verb method, const std::string& target, const std::string& body,
                   const std::map<std::string, std::string>& headers, int timeout_s) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(timeout_s));
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Set after the default Host, so a caller's own Host replaces it; the JSON content type of a
  // POST comes later still and replaces a caller's.
  for (const auto& [name, value] : headers) req.set(name, value);
  if (method == http::verb::post) req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Needs the body in place, since it derives Content-Length from it.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  http_reply reply{res.result_int(), res.body(), {}};
  // Names keep the case the server sent, and of a repeated header the last value stays.
  for (const auto& field : res) reply.headers[std::string(field.name_string())] = std::string(field.value());
  return reply;
}

http_reply post(uint16_t port, const std::string& target, const std::string& body,
                const std::map<std::string, std::string>& headers, int timeout_s) {
  return request(port, http::verb::post, target, body, headers, timeout_s);
}

nlohmann::json state(uint16_t port) { return request(port, http::verb::get, "/api/state").json(); }

// The state is read at least once, even with a timeout of 0. Running out of time is not reported,
// so the caller must check the returned state itself.
nlohmann::json wait_state(uint16_t port, const std::function<bool(const nlohmann::json&)>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  nlohmann::json s = state(port);
  while (!done(s) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = state(port);
  }
  return s;
}

pid_t start_view(const std::vector<std::string>& args, const std::string& dir, const std::string& name,
                 uint16_t* port, const std::string& url_prefix) {
  std::vector<std::string> all = {"view"};
  if (std::find(args.begin(), args.end(), "--listen") == args.end()) all.insert(all.end(), {"--listen", "127.0.0.1:0"});
  all.insert(all.end(), args.begin(), args.end());
  // The child truncates its output only once it runs: an earlier view's lines must not answer for it.
  std::filesystem::remove(dir + "/" + name + ".err");
  std::filesystem::remove(dir + "/" + name + ".out");
  const pid_t view = spawn_client(all, dir, name);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(start_timeout_ms);
  // A replaying view has no firmware: it is up once it says what it replays.
  const bool replaying = std::find(args.begin(), args.end(), "--replay") != args.end();
  for (;;) {
    // Once the settings of its command line are in force: a scan started before would take the
    // firmware's earlier ones.
    const uint16_t found =
        wait_open_port(dir + "/" + name + ".err", url_prefix, replaying ? "probe_client: replaying" : "connected to ", 0);
    // A live view needs both files: the port and connection from .err, and the settings line from
    // .out. A replaying one is taken as soon as .err yields its port.
    if (found != 0 && (replaying || file_text(dir + "/" + name + ".out").find("Settings in effect") != std::string::npos)) {
      *port = found;
      return view;
    }
    // Checked after the look at the files, so even a late round gets one look. The killed child is
    // waited for before -1 is returned, because the caller gets no pid to do it with.
    if (std::chrono::steady_clock::now() > deadline) {
      kill(view, SIGKILL);
      wait_client(view, client_timeout_ms);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
