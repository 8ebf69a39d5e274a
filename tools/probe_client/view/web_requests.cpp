#include "view/web_requests.h"

#include <map>
#include <optional>
#include <string_view>

#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

namespace http = boost::beast::http;

std::string_view text_of(boost::beast::string_view s) { return {s.data(), s.size()}; }

namespace {

// The routes of the API: the method each takes.
const std::map<std::string, http::verb, std::less<>> api_routes = {
    {"/api/state", http::verb::get},   {"/api/snapshot.png", http::verb::get}, {"/api/settings", http::verb::post},
    {"/api/start", http::verb::post},  {"/api/stop", http::verb::post},        {"/api/record", http::verb::post},
    {"/api/end", http::verb::post},    {"/api/store", http::verb::post},       {"/api/replay", http::verb::post},
    {"/api/recordings", http::verb::get},
};

request_route refuse(unsigned status, std::string message, std::string allow = "") {
  request_route r;
  r.status = status;
  r.message = std::move(message);
  r.allow = std::move(allow);
  return r;
}

// Fetch metadata, sent by browsers: a request that another site's page made (an <img>, a script's
// fetch) says cross-site or same-site; our own page's say same-origin, an address typed says none.
bool from_another_sites_page(const web_request& request) {
  const auto site = request.find("Sec-Fetch-Site");
  if (site == request.end()) return false;
  const std::string_view value = text_of(site->value());
  if (value == "same-origin" || value == "none") return false;
  // Following a link to the page is a person's choice; what loads behind it is not.
  const auto mode = request.find("Sec-Fetch-Mode");
  const bool navigation = mode != request.end() && text_of(mode->value()) == "navigate";
  return !(navigation && (request.method() == http::verb::get || request.method() == http::verb::head));
}

}  // namespace

void limit_request_parser(web_request_parser* parser) {
  parser->header_limit(static_cast<std::uint32_t>(max_request_header));
  parser->body_limit(max_request_body);
}

read_refusal refusal_of(const boost::beast::error_code& ec) {
  if (ec == http::error::body_limit) return {413, "a request body may hold at most 64 KiB"};
  if (ec == http::error::header_limit) return {431, "a request's header may hold at most 8 KiB"};
  if (ec == http::error::buffer_overflow)
    return {400, "a chunk's size line or the trailer may hold at most 16 KiB"};
  // The peer left, timed out, or the server closed the connection: nobody to answer. A first line
  // that is no HTTP request (a TLS handshake, say) gets no HTTP answer either.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::bad_method ||
      ec == http::error::bad_target || ec == http::error::bad_version ||
      ec.category() != make_error_code(http::error::end_of_stream).category())
    return {};
  return {400, "the request is no HTTP this server reads: " + ec.message()};
}

request_route route_request(const listen_address& listening, const web_request& req, bool host_checked) {
  // A second Host or Origin could name another than the one checked.
  if (req.count(http::field::host) != 1) return refuse(400, "a request names one Host");
  if (req.count(http::field::origin) > 1) return refuse(400, "a request names at most one Origin");
  const std::string host(text_of(req[http::field::host]));
  if (!host_checked && !host_allowed(listening, host))
    return refuse(403, "this server is " + authority_of(listening) + ", not \"" + host +
                           "\": open the address probe_client printed");
  std::optional<std::string_view> origin;
  if (const auto found = req.find(http::field::origin); found != req.end()) origin = text_of(found->value());
  if (!origin_allowed(origin, host, listening.tls))
    return refuse(403, "this server answers its own page only, not " + std::string(*origin));
  if (from_another_sites_page(req)) return refuse(403, "this server answers its own page only, not another site's");

  const std::string_view target = text_of(req.target());
  const size_t question = target.find('?');
  const std::string path(target.substr(0, question));
  if (path.empty() || path.front() != '/') return refuse(400, "a request's target is a path from /");

  if (boost::beast::websocket::is_upgrade(req)) {
    if (path != "/ws") return refuse(404, "the WebSocket is at /ws");
    request_route r;
    r.kind = request_route::websocket;
    return r;
  }

  if (path.rfind("/api/", 0) == 0) {
    const auto route = api_routes.find(path);
    if (route == api_routes.end()) return refuse(404, "no such API: " + path);
    if (req.method() != route->second) {
      const std::string method(text_of(http::to_string(route->second)));
      return refuse(405, path + " takes " + method + " only", method);
    }
    request_route r;
    r.kind = request_route::api;
    r.path = path;
    r.query = question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
    return r;
  }

  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return refuse(405, "the page's files take GET only", "GET, HEAD");
  request_route r;
  r.kind = request_route::file;
  r.path = path == "/" ? "index.html" : path.substr(1);
  return r;
}

std::string error_json(const std::string& message) {
  return nlohmann::json({{"error", message}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
