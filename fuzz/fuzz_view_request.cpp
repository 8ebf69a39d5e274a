// Fuzz target for the live view's request handling: bytes from a peer go through the parser with
// the server's caps, the checks and the routing every request passes, and for the API the body's
// JSON (depth bound, then the settings it names, a replay's request or a cut's) and the
// snapshot's query, with every answer's text made as the server makes it. No exception may
// escape: one would end the server's thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/asio/buffer.hpp>
#include <nlohmann/json.hpp>

#include "link/setting_names.h"
#include "view/replay_requests.h"
#include "view/web_checks.h"
#include "view/web_requests.h"

namespace {

listen_address address(const char* text) {
  listen_address a;
  std::string error;
  parse_listen(text, &a, &error);
  return a;
}

void answer_api(const request_route& route, const web_request& request) {
  if (route.path == "/api/snapshot.png") {
    bmode_options options;
    std::string error;
    if (!parse_snapshot_query(route.query, &options, &error)) error_json(error);
    return;
  }
  nlohmann::json body;
  std::string problem;
  if (!parse_json_body(request.body(), &body, &problem)) {
    error_json(problem);
    return;
  }
  if (route.path == "/api/replay") {
    replay_request replay;
    std::string refused;
    if (!parse_replay_request(body, &replay, &refused)) error_json(refused);
    if (replay.open) error_json(recording_name_problem(*replay.open));
    return;
  }
  if (route.path == "/api/record") {
    cut_request cut;
    std::string refused;
    if (!parse_cut_request(body, &cut, &refused)) error_json(refused);
  }
  setting_options options;
  std::string error;
  if (!setting_options_from_json(body, &options, &error)) {
    error_json(error);
    return;
  }
  for (const std::string& refusal : refusals_of(requests_of(options))) error_json(refusal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const listen_address loopback = address("127.0.0.1:8080");
  static const listen_address everywhere = address("0.0.0.0:8080");
  // The first byte splits the rest in two pieces, as two reads of the socket would bring them.
  if (size == 0) return 0;
  const size_t split = data[0] % 64;
  ++data, --size;
  web_request_parser parser;
  limit_request_parser(&parser);
  parser.eager(true);
  std::string held;  // what the server's read buffer holds, unparsed
  boost::beast::error_code ec;
  for (const auto& [from, length] : {std::pair<size_t, size_t>{0, split < size ? split : size},
                                     std::pair<size_t, size_t>{split < size ? split : size, size}}) {
    held.append(reinterpret_cast<const char*>(data) + from, length - from);
    while (!held.empty() && !parser.is_done()) {
      const size_t used = parser.put(boost::asio::buffer(held), ec);
      held.erase(0, used);
      if (ec == boost::beast::http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) break;
    }
    // The server refuses a request whose unparsed part outgrows its buffer.
    if (ec || held.size() > max_request_buffer) break;
  }
  if (ec) {
    error_json(refusal_of(ec).message);
    return 0;
  }
  if (!parser.is_done()) return 0;
  const web_request request = parser.release();
  for (const listen_address* listening : {&loopback, &everywhere}) {
    const request_route route = route_request(*listening, request);
    if (route.kind == request_route::answer) error_json(route.message);
    if (route.kind == request_route::api) answer_api(route, request);
  }
  return 0;
}
