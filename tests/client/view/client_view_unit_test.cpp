// The live view's pure parts: which requests its server takes (listen address, Host, Origin),
// the settings a page sends, named as the command line names them, and the line records the
// page draws from.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/client_options.h"
#include "sinks/bmode/bmode.h"
#include "link/client_settings.h"
#include "view/live_sink.h"
#include "view/snapshot.h"
#include "view/web_checks.h"
#include "view/web_requests.h"

namespace {

// ---- listen address, Host, Origin ----

TEST(ViewChecks, ListenAddressIsAnIpLiteralWithAPort) {
  struct row {
    const char* name;
    const char* text;
    bool good;
    bool loopback;
    bool unspecified;
  };
  const row rows[] = {
      {"loopback", "127.0.0.1:8080", true, true, false},
      {"other loopback", "127.0.0.5:80", true, true, false},
      {"every address", "0.0.0.0:8080", true, false, true},
      {"a network address", "192.0.2.7:8080", true, false, false},
      {"IPv6 loopback", "[::1]:8080", true, true, false},
      {"IPv6 any", "[::]:0", true, false, true},
      {"no port", "127.0.0.1", false, false, false},
      {"a name", "localhost:8080", false, false, false},
      {"port too large", "127.0.0.1:65536", false, false, false},
      {"bare IPv6", "::1:8080", false, false, false},
      {"short IPv4", "127.1:8080", false, false, false},
  };
  for (const row& r : rows) {
    listen_address a;
    std::string error;
    EXPECT_EQ(parse_listen(r.text, &a, &error), r.good) << r.name;
    if (!r.good) {
      EXPECT_NE(error.find(r.text), std::string::npos) << r.name << ": " << error;
      continue;
    }
    EXPECT_EQ(a.loopback, r.loopback) << r.name;
    EXPECT_EQ(a.unspecified, r.unspecified) << r.name;
    EXPECT_EQ(authority_of(a), r.text) << r.name;
  }
}

// A page that another site's DNS name points at us must not reach the API (DNS rebinding).
TEST(ViewChecks, HostMustNameTheAddressServed) {
  struct row {
    const char* name;
    const char* listen;
    const char* host;
    bool allowed;
  };
  const row rows[] = {
      {"the address itself", "127.0.0.1:8080", "127.0.0.1:8080", true},
      {"localhost on loopback", "127.0.0.1:8080", "localhost:8080", true},
      {"LOCALHOST in capitals", "127.0.0.1:8080", "LOCALHOST:8080", true},
      {"a rebinding name", "127.0.0.1:8080", "attacker.example:8080", false},
      {"another port", "127.0.0.1:8080", "127.0.0.1:8081", false},
      {"another loopback address", "127.0.0.1:8080", "127.0.0.2:8080", false},
      {"no port means 80", "127.0.0.1:8080", "127.0.0.1", false},
      {"port 80 left out", "127.0.0.1:80", "127.0.0.1", true},
      {"empty", "127.0.0.1:8080", "", false},
      {"a port with junk", "127.0.0.1:8080", "127.0.0.1:8080x", false},
      {"every address: any IP literal", "0.0.0.0:8080", "192.0.2.7:8080", true},
      {"every address: still no names", "0.0.0.0:8080", "probe.example:8080", false},
      {"every address: localhost", "0.0.0.0:8080", "localhost:8080", true},
      {"a network address: not localhost", "192.0.2.7:8080", "localhost:8080", false},
      {"IPv6 loopback", "[::1]:8080", "[::1]:8080", true},
      {"IPv6 written longer", "[::1]:8080", "[0:0:0:0:0:0:0:1]:8080", true},
      {"IPv6 server, IPv4 host", "[::1]:8080", "127.0.0.1:8080", false},
  };
  for (const row& r : rows) {
    listen_address a;
    std::string error;
    ASSERT_TRUE(parse_listen(r.listen, &a, &error)) << r.name;
    EXPECT_EQ(host_allowed(a, r.host), r.allowed) << r.name;
  }
}

TEST(ViewChecks, StateChangesComeFromTheToolsOwnPage) {
  EXPECT_TRUE(origin_allowed(std::string_view("http://127.0.0.1:8080"), "127.0.0.1:8080"));
  EXPECT_TRUE(origin_allowed(std::string_view("HTTP://LOCALHOST:8080"), "localhost:8080"));
  EXPECT_TRUE(origin_allowed(std::nullopt, "127.0.0.1:8080")) << "a script sends no Origin";
  EXPECT_FALSE(origin_allowed(std::string_view("http://attacker.example"), "127.0.0.1:8080"));
  EXPECT_FALSE(origin_allowed(std::string_view("http://localhost:8080"), "127.0.0.1:8080"))
      << "another origin, though it names the same computer";
  EXPECT_FALSE(origin_allowed(std::string_view("null"), "127.0.0.1:8080")) << "a sandboxed frame";
  EXPECT_FALSE(origin_allowed(std::string_view("https://127.0.0.1:8080"), "127.0.0.1:8080"));
}

TEST(ViewChecks, QueryValuesAndServedFileTypes) {
  const auto q = query_values("range_db=40&height=300&flag&=x");
  EXPECT_EQ(q.at("range_db"), "40");
  EXPECT_EQ(q.at("height"), "300");
  EXPECT_EQ(q.at("flag"), "");
  EXPECT_EQ(content_type_of("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_of("view.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_of("CMakeLists.txt"), "") << "a file of another kind is not served";
  EXPECT_EQ(content_type_of("Makefile"), "");
}

// ---- settings by name ----

setting_options from_json(const char* text, std::string* error) {
  setting_options o;
  if (!setting_options_from_json(nlohmann::json::parse(text), &o, error)) return {};
  return o;
}

// The page names settings as the API does and gets the command line's refusal, word for word.
// Every request passes the same checks before its route is looked at: one Host, at most one
// Origin, our Host, no foreign Origin and no other site's page behind it (a link followed is a
// person's choice), a target that is a path; then the method its route takes.
TEST(ViewChecks, EveryRequestPassesTheSameChecksFirst) {
  listen_address listening;
  std::string error;
  ASSERT_TRUE(parse_listen("127.0.0.1:8080", &listening, &error));
  struct row {
    const char* name;
    boost::beast::http::verb method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Host 127.0.0.1:8080
    request_route::kind_t kind;
    unsigned status;  // for an answer
  };
  using boost::beast::http::verb;
  const row rows[] = {
      {"the page", verb::get, "/", {}, request_route::file, 0},
      {"a second Host", verb::get, "/", {{"Host", "attacker.example"}}, request_route::answer, 400},
      {"a second Origin", verb::post, "/api/stop",
       {{"Origin", "http://127.0.0.1:8080"}, {"Origin", "http://attacker.example"}}, request_route::answer, 400},
      {"a foreign Origin on a GET", verb::get, "/api/snapshot.png", {{"Origin", "http://attacker.example"}},
       request_route::answer, 403},
      {"our Origin", verb::post, "/api/stop", {{"Origin", "http://127.0.0.1:8080"}}, request_route::api, 0},
      {"another site's <img>", verb::get, "/api/snapshot.png",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, request_route::answer, 403},
      {"a page on another port of this computer", verb::get, "/api/state",
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "cors"}}, request_route::answer, 403},
      {"a link from another site", verb::get, "/",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, request_route::file, 0},
      {"our page's fetch", verb::get, "/api/state", {{"Sec-Fetch-Site", "same-origin"}}, request_route::api, 0},
      {"an address typed", verb::get, "/", {{"Sec-Fetch-Site", "none"}}, request_route::file, 0},
      {"a target that is no path", verb::get, "?api/state", {}, request_route::answer, 400},
      {"an API by the wrong method", verb::get, "/api/start", {}, request_route::answer, 405},
      {"no such API", verb::get, "/api/nothing", {}, request_route::answer, 404},
  };
  for (const row& r : rows) {
    web_request request{r.method, r.target, 11};
    request.insert(boost::beast::http::field::host, "127.0.0.1:8080");
    for (const auto& [name, value] : r.headers) request.insert(name, value);
    const request_route route = route_request(listening, request);
    EXPECT_EQ(route.kind, r.kind) << r.name << ": " << route.message;
    if (r.kind == request_route::answer) EXPECT_EQ(route.status, r.status) << r.name << ": " << route.message;
  }
  EXPECT_EQ(error_json("\xff\xfe"), "{\"error\":\"\xef\xbf\xbd\xef\xbf\xbd\"}") << "bytes not UTF-8 replaced, not thrown on";
}

// A body's nesting is bounded while it is parsed: nothing deeper is built, so nothing recurses
// through it afterwards (a dump of 20,000 levels overflowed the stack).
TEST(ViewChecks, JsonBodiesNestAtMostSixteenDeep) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct row {
    const char* name;
    std::string body;
    const char* problem;  // empty: taken
  };
  const row rows[] = {
      {"a flat object", R"({"lines": 32, "transport": "udp"})", ""},
      {"16 deep", "{\"lines\": " + nested(15) + "}", ""},
      {"17 deep", "{\"lines\": " + nested(16) + "}", "nests deeper than 16"},
      {"20,000 deep", "{\"lines\": " + nested(20000) + "}", "nests deeper than 16"},
      {"20,000 objects deep", [] {
         std::string text;
         for (int k = 0; k < 20000; ++k) text += "{\"a\":";
         return text + "1" + std::string(20000, '}');
       }(), "nests deeper than 16"},
      {"no JSON", "lines=20", "no JSON"},
  };
  for (const row& r : rows) {
    nlohmann::json value;
    std::string problem;
    const bool taken = parse_json_body(r.body, &value, &problem);
    EXPECT_EQ(taken, r.problem[0] == '\0') << r.name << ": " << problem;
    if (!taken) EXPECT_NE(problem.find(r.problem), std::string::npos) << r.name << ": " << problem;
    if (taken) EXPECT_FALSE(value.dump().empty());
  }
}

// A snapshot's size is judged before the picture is made: the width must be scan_convert's.
TEST(ViewSnapshot, WidthIsTheOneScanConversionGives) {
  const sector_geometry sectors[] = {{64, 1024, 0.703125f, 0.0, 1.184e-5},
                                     {255, 16383, 0.3515625f, 1e-3, 5.9e-6},
                                     {10, 100, 28.125f, 0.0, 1e-4},
                                     {16, 2048, 17.578125f, 2e-3, 4.7e-5}};
  for (const sector_geometry& g : sectors) {
    for (const int height : {16, 600, 2000}) {
      const std::vector<uint8_t> grey(static_cast<size_t>(g.lines) * g.points, 0), present(g.lines, 1);
      EXPECT_EQ(snapshot_width(g, height), scan_convert(g, grey, present, height).width)
          << g.lines << " lines of " << g.points << " at " << g.per_line_deg << " degrees, " << height << " high";
    }
  }
  EXPECT_TRUE(snapshot_too_large(sectors[0], 4096).empty());
  EXPECT_NE(snapshot_too_large(sectors[0], 8192).find("at most 16777216 pixels"), std::string::npos);
}

TEST(ViewSettings, APageIsRefusedWithTheCommandLinesMessage) {
  struct row {
    const char* json;
    setting_request request;
  };
  const row rows[] = {
      {R"({"lines": 5})", {"--lines", number_of_line, 5, false}},
      {R"({"decimation": 12})", {"--decimation", decimation, 12, false}},
      {R"({"bits": 12})", {"--bits", number_of_bit, 12, false}},
      {R"({"angle": 300})", {"--angle", angle, 300, false}},
      {R"({"points": 70000})", {"--points", number_of_point_msb, 70000, true}},
      {R"({"tgc_start": -1})", {"--tgc-start", tgc_start, -1, false}},
  };
  for (const row& r : rows) {
    std::string error;
    const auto refusals = refusals_of(requests_of(from_json(r.json, &error)));
    ASSERT_EQ(refusals.size(), 1u) << r.json << " " << error;
    EXPECT_EQ(refusals[0], check_request(r.request)) << r.json;
    EXPECT_NE(refusals[0].find(" refused: "), std::string::npos) << refusals[0];
  }
}

TEST(ViewSettings, WrongNamesAndKindsAreToldApart) {
  struct row {
    const char* json;
    const char* message;
  };
  const row rows[] = {
      {R"({"line": 20})", "no setting is named \"line\""},
      {R"({"lines": "20"})", "lines wants a whole number, not \"20\""},
      {R"({"lines": 20.5})", "lines wants a whole number, not 20.5"},
      {R"({"lines": null})", "lines wants a whole number, not null"},
      {R"({"transport": "tcp/ip"})", "transport is \"udp\" or \"tcp\", not \"tcp/ip\""},
      {R"({"source": 1})", "source is \"measured\" or \"emulated\", not 1"},
      {R"([20])", "must be a JSON object"},
  };
  for (const row& r : rows) {
    setting_options o;
    std::string error;
    EXPECT_FALSE(setting_options_from_json(nlohmann::json::parse(r.json), &o, &error)) << r.json;
    EXPECT_NE(error.find(r.message), std::string::npos) << r.json << ": " << error;
  }
  std::string error;
  const setting_options whole = from_json(R"({"lines": 32.0, "points": 18446744073709551615})", &error);
  EXPECT_EQ(whole.values[3], 32) << "a whole number written as 32.0 is 32";
  EXPECT_FALSE(refusals_of(requests_of(whole)).empty()) << "a number beyond int64 is refused by range";
}

// One definition of the settings: the command line and the API make the same frame.
TEST(ViewSettings, CommandLineAndApiMakeTheSameFrame) {
  setting_options cli;
  CLI::App app;
  add_setting_options(&app, &cli);
  const char* argv[] = {"probe_client", "--udp",       "--bits",  "8",          "--lines",     "20", "--points",
                        "300",          "--tgc-start", "80",      "--emulated", "--decimation", "16"};
  app.parse(static_cast<int>(std::size(argv)), const_cast<char**>(argv));
  std::string error;
  const setting_options api = from_json(
      R"({"source": "emulated", "tgc_start": 80, "points": 300, "lines": 20, "bits": 8, "transport": "udp", "decimation": 16})",
      &error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(build_frame(request_pairs(requests_of(cli))), build_frame(request_pairs(requests_of(api))));
  const frame_bytes frame = *build_frame(request_pairs(requests_of(api)));
  // Transport first and line source last, as the command line has always sent them.
  EXPECT_EQ(frame[0], tcp_udp);
  EXPECT_EQ(frame[1], 0);
  EXPECT_EQ(frame[2 * 7], emulator);
}

TEST(ViewSettings, SettingsByNameReadTheRecord) {
  probe_settings s = probe_settings_defaults();
  const nlohmann::json named = settings_by_name(s);
  EXPECT_EQ(named["transport"], "tcp");
  EXPECT_EQ(named["bits"], 16);
  EXPECT_EQ(named["points"], 1024);
  EXPECT_EQ(named["lines"], 64);
  EXPECT_EQ(named["source"], "measured");
  EXPECT_EQ(named.size(), setting_definitions.size());
}

TEST(ViewSettings, AUdpFrameBeyondOneDatagramIsAProblem) {
  probe_settings s = probe_settings_defaults();
  EXPECT_EQ(frame_problem(s), "");
  apply_frame(&s, *build_frame({{tcp_udp, 0}, {number_of_point_msb, 128}}));
  EXPECT_NE(frame_problem(s).find("does not fit one UDP datagram"), std::string::npos);
  apply_frame(&s, *build_frame({{number_of_bit, 8}}));
  EXPECT_EQ(frame_problem(s), "") << "32768 points of 8 bits fit";
}

// ---- line records ----

TEST(ViewRecords, DisplayBinsCoverTheLineWithAtMostTheBudget) {
  struct row {
    int points;
    int bin;
    int count;
  };
  for (const row& r : {row{1024, 1, 1024}, row{300, 1, 300}, row{1025, 2, 513}, row{1800, 2, 900},
                       row{16383, 16, 1024}, row{65535, 64, 1024}, row{0, 1, 0}}) {
    const display_layout l = display_layout_of(r.points);
    EXPECT_EQ(l.bin, r.bin) << r.points;
    EXPECT_EQ(l.count, r.count) << r.points;
    EXPECT_LE(l.count, static_cast<int>(live_display_points));
  }
}

// A reflector one sample wide must survive the reduction: each bin keeps its peak.
TEST(ViewRecords, ReductionKeepsEachBinsPeak) {
  const int points = 10;
  const display_layout layout = display_layout_of(points, 4);  // bins of 3
  ASSERT_EQ(layout.bin, 3);
  ASSERT_EQ(layout.count, 4);
  const float samples[points] = {1, -2, 3, 0, 0, -90, 5, 5, 5, 7};
  const float env[points] = {0.5f, 2, 3, 1, 1, 1000, 5, 5, 5, 10};
  uint16_t db[4];
  int16_t raw[4];
  display_reduce(samples, env, points, layout, db, raw);
  EXPECT_EQ(raw[0], 3);
  EXPECT_EQ(raw[1], -90) << "the largest magnitude, with its sign";
  EXPECT_EQ(raw[2], 5);
  EXPECT_EQ(raw[3], 7) << "the last, shorter bin";
  EXPECT_EQ(db[1], std::lround(60.0 * 256)) << "1000 counts is 60 dB";
  EXPECT_EQ(db[3], std::lround(20.0 * 256));
  const float quiet[points] = {};
  display_reduce(quiet, quiet, points, layout, db, raw);
  EXPECT_EQ(db[0], 0) << "one count and less is the floor";
}

// The live view pads a line to a length FFTW transforms fast; an echo away from the line's ends
// keeps its envelope.
TEST(ViewRecords, PaddedEnvelopeMatchesTheExactOneAwayFromTheEnds) {
  EXPECT_EQ(fast_fft_size(16383), 16384u);
  EXPECT_EQ(fast_fft_size(1800), 1800u);
  EXPECT_EQ(fast_fft_size(1021), 1024u) << "1021 is prime";
  const size_t n = 16383;
  std::vector<float> line(n);
  for (size_t k = 0; k < n; ++k) {
    const double t = (static_cast<double>(k) - 8000.0) / 60.0;
    line[k] = static_cast<float>(1000.0 * std::exp(-t * t) * std::cos(2 * M_PI * k / 36.0));
  }
  const std::vector<float> exact = envelope(line);
  std::vector<float> padded(n);
  envelope_plan(n, fast_fft_size(n)).run(line.data(), padded.data());
  for (size_t k = 7800; k < 8200; ++k) EXPECT_NEAR(padded[k], exact[k], 2.0) << "sample " << k;
  EXPECT_NEAR(padded[8000], 1000.0, 10.0);
}

uint32_t read_u32(const std::string& r, size_t at) {
  uint32_t v;
  std::memcpy(&v, r.data() + at, 4);
  return v;
}

TEST(ViewRecords, ALineRecordCarriesItsPlaceAndALostOneBlanksItsLine) {
  probe_settings s = probe_settings_defaults();
  apply_frame(&s, *build_frame({{number_of_line, 12}, {number_of_point_msb, 0}, {number_of_point_lsb, 100}}));
  run_info info = run_info_of(s);
  info.id = 7;
  live_sink live;
  live.run_started(info);
  std::vector<uint8_t> frame(info.frame_size, 0);
  frame[0] = 10;  // line 10
  frame[2 + 2 * 50] = 0x10;  // sample 50: 4112 counts
  frame[2 + 2 * 50 + 1] = 0x10;
  live.take_line({0, 2 * 12 - 1 - 10, frame.data(), steady::now()});  // place 13: line 10 on the way back
  live.take_line({1, 13, frame.data(), steady::now()});                // port 7540 is not drawn
  live.place_lost(0, 14);
  const std::string r = live.take_records();
  const size_t line_size = live_record_header + 2 * 100;
  ASSERT_EQ(r.size(), line_size + live_record_header + line_size) << "the line, the lost place, the raw samples";
  EXPECT_EQ(static_cast<uint8_t>(r[0]), live_record_line);
  EXPECT_EQ(static_cast<uint8_t>(r[2]), 10);
  EXPECT_EQ(read_u32(r, 4), 7u) << "run";
  EXPECT_EQ(read_u32(r, 8), 1u) << "sweep of place 13";
  EXPECT_EQ(read_u32(r, 12), 100u) << "samples";
  uint16_t db50;
  std::memcpy(&db50, r.data() + live_record_header + 2 * 50, 2);
  EXPECT_NEAR(db50 / 256.0, 20 * std::log10(4112.0), 0.5) << "a lone sample's envelope is about its size";
  const size_t lost = line_size;
  EXPECT_EQ(static_cast<uint8_t>(r[lost]), live_record_lost);
  EXPECT_EQ(static_cast<uint8_t>(r[lost + 2]), 9) << "place 14 carries line 9";
  EXPECT_EQ(read_u32(r, lost + 12), 0u);
  const size_t raw = lost + live_record_header;
  EXPECT_EQ(static_cast<uint8_t>(r[raw]), live_record_raw) << "the latest line's raw samples come last";
  EXPECT_EQ(static_cast<uint8_t>(r[raw + 2]), 10);
  int16_t raw50;
  std::memcpy(&raw50, r.data() + raw + live_record_header + 2 * 50, 2);
  EXPECT_EQ(raw50, 4112);
  EXPECT_TRUE(live.take_records().empty());
  ASSERT_NE(live.snapshot_sweep(), nullptr);
  EXPECT_TRUE(live.snapshot_sweep()->present[10]);
}

// ---- the pages' screen board ----

struct taken_record {
  uint8_t kind;
  int line;
  uint32_t sweep, count;
};

std::vector<taken_record> records_in(const std::string& r) {
  std::vector<taken_record> out;
  for (size_t at = 0; at + live_record_header <= r.size();) {
    taken_record t{static_cast<uint8_t>(r[at]), static_cast<uint8_t>(r[at + 2]) | static_cast<uint8_t>(r[at + 3]) << 8,
                   read_u32(r, at + 8), read_u32(r, at + 12)};
    out.push_back(t);
    at += live_record_header + (t.kind == live_record_lost || t.kind == live_record_passed ? 0 : 2 * t.count);
  }
  return out;
}

// Lines passed over for one page: what its passed-over record says, 0 without one.
uint32_t passed_in(const std::vector<taken_record>& records) {
  return !records.empty() && records.front().kind == live_record_passed ? records.front().count : 0;
}

run_info small_run(int lines, uint32_t id) {
  probe_settings s = probe_settings_defaults();
  apply_frame(&s, *build_frame({{number_of_line, static_cast<uint8_t>(lines)}, {number_of_point_msb, 0},
                                {number_of_point_lsb, 100}}));
  run_info info = run_info_of(s);
  info.id = id;
  return info;
}

// Puts places [from, to) on the board, each frame carrying its line number.
void add_places(screen_lines* screen, const run_info& info, uint64_t from, uint64_t to) {
  std::vector<uint8_t> frame(info.frame_size, 0);
  for (uint64_t place = from; place < to; ++place) {
    frame[0] = static_cast<uint8_t>(sequence_line(place, info.lines));
    screen->add_line(place, frame.data(), steady::now());
  }
}

// A page that takes after every line misses none; one that takes once after three sweeps gets the
// newest line of each position, in the order they came, and is told of every other as passed over.
TEST(ViewScreen, APageGetsTheNewestLineOfEachPositionAndHearsOfThoseItMissed) {
  const int L = 10;
  const uint64_t places = 3 * L + 3;
  const run_info info = small_run(L, 2);
  screen_lines screen(false);
  screen.start(info);
  screen_cursor eager, slow;
  EXPECT_TRUE(screen.take(&slow).empty()) << "nothing yet";
  uint32_t eager_passed = 0, eager_lines = 0;
  for (uint64_t place = 0; place < places; ++place) {
    add_places(&screen, info, place, place + 1);
    const auto got = records_in(screen.take(&eager));
    eager_passed += passed_in(got);
    for (const taken_record& t : got) eager_lines += t.kind == live_record_line;
  }
  EXPECT_EQ(eager_passed, 0u);
  EXPECT_EQ(eager_lines, places);
  // The sweep goes back and forth: the newest place of each position, and the one before it while
  // it is within the last L places (the ends come again soon), oldest first.
  std::vector<uint64_t> newest(L, no_place), before(L, no_place), want;
  for (uint64_t place = 0; place < places; ++place) {
    const auto p = static_cast<size_t>(sequence_line(place, L));
    before[p] = std::exchange(newest[p], place);
  }
  for (size_t p = 0; p < newest.size(); ++p) {
    want.push_back(newest[p]);
    if (before[p] != no_place && before[p] + L > places - 1) want.push_back(before[p]);
  }
  std::sort(want.begin(), want.end());
  const auto got = records_in(screen.take(&slow));
  ASSERT_EQ(got.size(), 1u + want.size() + 1u) << "passed over, the lines, the newest line's raw samples";
  EXPECT_GT(want.size(), static_cast<size_t>(L)) << "the line just turned about comes twice";
  EXPECT_EQ(passed_in(got), places - want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    const uint64_t place = want[k];
    EXPECT_EQ(got[1 + k].kind, live_record_line);
    EXPECT_EQ(got[1 + k].line, sequence_line(place, L)) << "record " << k;
    EXPECT_EQ(got[1 + k].sweep, place / L) << "record " << k;
  }
  EXPECT_EQ(got.back().kind, live_record_raw);
  EXPECT_EQ(got.back().line, sequence_line(places - 1, L));
  EXPECT_TRUE(screen.take(&slow).empty()) << "nothing new";
  EXPECT_TRUE(screen.take(&eager).empty());
}

// A lost place blanks its position; a line it replaced before the page took it was passed over,
// and the lost place itself is no line.
TEST(ViewScreen, LostPlacesReplaceLinesAndAreNoLines) {
  const run_info info = small_run(10, 2);
  screen_lines screen(false);
  screen.start(info);
  screen_cursor page;
  EXPECT_TRUE(screen.take(&page).empty());
  add_places(&screen, info, 0, 1);
  screen.add_lost(19);  // line 0 on the way back
  auto got = records_in(screen.take(&page));
  ASSERT_EQ(got.size(), 2u) << "passed over, the lost place; no raw samples without a line";
  EXPECT_EQ(passed_in(got), 1u);
  EXPECT_EQ(got[1].kind, live_record_lost);
  EXPECT_EQ(got[1].line, 0);
  add_places(&screen, info, 20, 21);  // line 0 again
  got = records_in(screen.take(&page));
  EXPECT_EQ(passed_in(got), 0u) << "the line after a lost place that the page took replaces no line";
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, live_record_line);
}

// A new run empties the board: a page still holding the old run's places gets the new run's only.
// A page that comes mid-run is told of nothing before it as passed over.
TEST(ViewScreen, ANewRunStartsEveryPageAfresh) {
  screen_lines screen(true);
  const run_info first = small_run(10, 1), second = small_run(12, 2);
  screen.start(first);
  screen_cursor page;
  add_places(&screen, first, 0, 4);
  EXPECT_EQ(records_in(screen.take(&page)).size(), 4u) << "raw lines for the page: no raw record of ours";
  add_places(&screen, first, 4, 18);
  screen_cursor late;
  EXPECT_EQ(passed_in(records_in(screen.take(&late))), 0u) << "a page that came late passed over nothing";
  screen.start(second);
  add_places(&screen, second, 0, 2);
  const std::string r = screen.take(&page);
  const auto got = records_in(r);
  ASSERT_EQ(got.size(), 2u) << "the old run's lines are gone, and not counted as passed over";
  for (const taken_record& t : got) {
    EXPECT_EQ(t.kind, live_record_samples);
    EXPECT_EQ(t.count, 100u);
  }
  EXPECT_EQ(read_u32(r, 4), 2u) << "the new run's";
}

}  // namespace
