#pragma once

// What the live view's server does with a request before anything acts on it: the caps on what a
// peer can make it hold, and the checks of the headers, Host, Origin and route that decide the
// answer. No socket here: the server and the request fuzz target share it.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "view/web_checks.h"

// The request line and header fields together.
constexpr size_t max_request_header = 8 * 1024;
constexpr size_t max_request_body = 64 * 1024;
// What the read buffer may hold before the parser takes it: the header block, a chunk's size line
// with its extensions, the trailer. Past it the connection is refused.
constexpr size_t max_request_buffer = 16 * 1024;
// A message a page sends on the WebSocket (the page sends small control messages only).
constexpr size_t max_page_message = 4 * 1024;

using web_request = boost::beast::http::request<boost::beast::http::string_body>;
using web_request_parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Beast of Boost 1.74 has a string_view of its own.
std::string_view text_of(boost::beast::string_view s);

// Sets the header and body caps on a fresh parser.
void limit_request_parser(web_request_parser* parser);

// The answer to a read that failed; status 0: nothing to answer, the connection just ends (the
// peer left, timed out, or the server closed it).
struct read_refusal {
  unsigned status = 0;
  std::string message;
};
read_refusal refusal_of(const boost::beast::error_code& ec);

struct request_route {
  enum kind_t { answer, file, api, websocket };
  kind_t kind = answer;
  unsigned status = 0;   // answer: the status
  std::string message;   // answer: what was wrong
  std::string allow;     // answer 405: the methods the target takes
  std::string path;      // file: its name; api: "/api/state"
  std::string query;     // api: what follows '?'
};

// Where a request goes, after the checks every request passes: one Host and at most one Origin,
// a Host that names this server, no Origin but our own page's, no other site's page behind it
// (Sec-Fetch-Site; a navigation to a link is allowed), the method its target takes. With
// `host_checked`, the Host has passed the view's access gate (web_access.h), which knows more
// names of this computer than the listening address tells.
request_route route_request(const listen_address& listening, const web_request& request, bool host_checked = false);

// {"error": message}; bytes that are not UTF-8 (a peer's) are replaced, never thrown on.
std::string error_json(const std::string& message);
