// Who may use the live view (view/web_access.h): the names and addresses a Host may give, the
// token in a query, a Bearer header or the WebSocket's subprotocol on any address but loopback,
// and the token file kept by its user alone, refused at once when it is no regular file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "special_files.h"
#include "view/web_access.h"

namespace {


namespace fs = std::filesystem;

// Each row is a Host header checked against a page served on port 8080. A Host passes only when
// both halves fit: the name or address must be one of ours, and the port must be the one that goes
// with it.
TEST(ViewAccess, HostMustNameThisComputerOnItsPort) {
  // The three parts are the host name, the interface addresses and the extra allowed names. An
  // allowed entry without a port goes with the page's port, so scanner.example.org passes at 8080
  // and fails at 9090. An entry with a port keeps its own, so proxy.example.org:443 passes at 443
  // and fails at 8080.
  const board_names names{"probe",
                          {"192.0.2.10", "2001:db8::5", "127.0.0.1"},
                          {"scanner.example.org", "proxy.example.org:443", "[2001:db8::9]", "198.51.100.7"}};
  struct row {
    const char* name;
    const char* host;
    bool ours;
  };
  // [2001:0db8:0::5] is the same address as 2001:db8::5, so a comparison of text alone would fail
  // this row. A Host without a port means 80 in HTTP, which is not 8080, so even our own address
  // is refused then. Broken forms must give false rather than match on the part that can be read.
  const row rows[] = {
      {"an interface address", "192.0.2.10:8080", true},
      {"another port", "192.0.2.10:8081", false},
      {"no port (80)", "192.0.2.10", false},
      {"an address not ours", "192.0.2.11:8080", false},
      {"the host name", "probe:8080", true},
      {"NAME.local, in other case", "PROBE.Local:8080", true},
      {"NAME.local. (the root's dot)", "probe.local.:8080", true},
      {"the name under another domain", "probe.example.com:8080", false},
      {"a name that resolves here (DNS rebinding)", "evil.example:8080", false},
      {"an IPv6 interface address", "[2001:db8::5]:8080", true},
      {"an IPv6 address, written otherwise", "[2001:0db8:0::5]:8080", true},
      {"an IPv6 address not ours", "[2001:db8::6]:8080", false},
      {"an allowed name", "scanner.example.org:8080", true},
      {"an allowed name on another port", "scanner.example.org:9090", false},
      {"an allowed name with its own port", "proxy.example.org:443", true},
      {"that name on our port", "proxy.example.org:8080", false},
      {"an allowed IPv6 address", "[2001:db8::9]:8080", true},
      {"an allowed IPv4 address", "198.51.100.7:8080", true},
      {"empty", "", false},
      {"a port only", ":8080", false},
      {"an open bracket", "[2001:db8::5:8080", false},
      {"junk after the port", "192.0.2.10:8080x", false},
      {"a port beyond 65535", "probe:98080", false},
  };
  for (const row& r : rows) EXPECT_EQ(host_names_us(r.host, 8080, names), r.ours) << r.name << ": " << r.host;
}

TEST(ViewAccess, LoopbackAddressesAreTold) {
  struct row {
    const char* address;
    bool loopback;
  };
  const row rows[] = {{"127.0.0.1", true},  {"127.9.8.7", true},        {"::1", true},
                      {"::ffff:127.0.0.1", true}, {"10.75.39.1", false}, {"::ffff:10.0.0.1", false},
                      {"2001:db8::1", false}, {"0.0.0.0", false},       {"localhost", false}};
  for (const row& r : rows) EXPECT_EQ(loopback_address(r.address), r.loopback) << r.address;
}

TEST(ViewAccess, TheTokenIsFoundInTheWebSocketsSubprotocols) {
  struct row {
    const char* protocols;
    const char* token;
    bool ours;  // probe-view offered
  };
  // Entries are split at commas, stripped of spaces and compared whole, so "probe-views" and
  // "xprobe-view" offer nothing. The two answers are independent: "probe-view-token.abc" alone
  // yields the token abc, yet does not count as offering the page's protocol. An empty token
  // stands for none found.
  const row rows[] = {{"probe-view, probe-view-token.abc", "abc", true},
                      {"probe-view-token.abc", "abc", false},
                      {" probe-view ,probe-view-token.abc , x", "abc", true},
                      {"probe-view", "", true},
                      {"probe-view-tokenabc", "", false},
                      {"xprobe-view-token.abc", "", false},
                      {"probe-views, xprobe-view", "", false},
                      {"", "", false}};
  for (const row& r : rows) {
    EXPECT_EQ(token_in_protocols(r.protocols), r.token) << r.protocols;
    EXPECT_EQ(protocol_offered(r.protocols, page_protocol), r.ours) << r.protocols;
  }
}

// Over loopback as ever; on any other address the token, and only the right one, lets a request
// in: in the query, as a Bearer header or as the WebSocket's subprotocol, never in a cookie.
TEST(ViewAccess, OnAnyAddressButLoopbackTheTokenIsAskedFor) {
  const std::string token(48, 'a');
  view_access a;
  std::string error;
  // Fatal on failure, since the gate's answers below mean nothing without a parsed listening
  // address.
  ASSERT_TRUE(parse_listen("0.0.0.0:8080", &a.listening, &error)) << error;
  a.token = token;
  access_gate gate(a);
  // Same length as the token and different only in its last character, so a comparison that stops
  // early or looks at the length alone would let it in.
  const std::string wrong = std::string(47, 'a') + "b";
  const std::string host = "127.0.0.1:8080";  // an address of this computer's, whatever else it has
  const std::string protocol = "probe-view, probe-view-token." + token;
  struct row {
    const char* name;
    bool over_loopback;
    std::string host, query, authorization, protocols;
    // 0 lets the request in; otherwise it is the HTTP status of the refusal.
    unsigned status;
  };
  // The Host is judged in every case: a foreign one gets 403 over loopback, where no token is
  // needed, and also with the right token elsewhere. With a good Host, a missing, wrong or partial
  // token gets 401. The first query row puts another parameter before the token, so it must be
  // found by its name and not by its place.
  const row rows[] = {
      {"loopback, no token", true, host, "", "", "", 0},
      {"loopback, localhost", true, "localhost:8080", "", "", "", 0},
      {"loopback, a foreign Host", true, "evil.example:8080", "", "", "", 403},
      {"no token", false, host, "", "", "", 401},
      {"the token in the query", false, host, "range_db=40&token=" + token, "", "", 0},
      {"a wrong token in the query", false, host, "token=" + wrong, "", "", 401},
      {"a part of the token", false, host, "token=" + token.substr(0, 24), "", "", 401},
      {"a Bearer header", false, host, "", "Bearer " + token, "", 0},
      {"a wrong Bearer header", false, host, "", "Bearer " + wrong, "", 401},
      {"the token as Basic", false, host, "", "Basic " + token, "", 401},
      {"the WebSocket's subprotocol", false, host, "", "", protocol, 0},
      {"a wrong subprotocol token", false, host, "", "", "probe-view, probe-view-token." + wrong, 401},
      {"our subprotocol alone", false, host, "", "", "probe-view", 401},
      {"the token, a foreign Host", false, "evil.example:8080", "", "Bearer " + token, "", 403},
  };
  for (const row& r : rows) {
    // The values are matched by position, and four of them are strings, so two swapped ones would
    // still compile.
    const access_answer answer = gate.check({r.over_loopback, r.host, r.query, r.authorization, r.protocols});
    EXPECT_EQ(answer.status, r.status) << r.name << ": " << answer.message;
    if (r.status != 0) {
      EXPECT_FALSE(answer.message.empty()) << r.name;
    }
  }
}

// GoogleTest builds a new fixture for each test, so each works in a fresh directory and no token
// file carries over from one to the next.
class ViewToken : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
    char pattern[] = "/tmp/probe-view-token-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  // Keeps the permission, set-id and sticky bits and drops the file type. A path that can't be
  // read gives 0, which never equals the modes expected below.
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string dir;
};

TEST_F(ViewToken, MadeOnceReadableByItsUserAloneAndKept) {
  // Neither state nor probe_client exists yet, so view_token has to make the directories as well
  // as the file.
  const std::string path = dir + "/state/probe_client/view-token";
  std::string error;
  const auto first = view_token(path, &error);
  ASSERT_TRUE(first) << error;
  // 48 hex digits carry 24 bytes, or 192 bits.
  EXPECT_EQ(first->size(), 48u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir + "/state/probe_client"), 0700u) << "the directory made for it";
  // The second call finds the file from the first and must return its content instead of writing a
  // new token.
  const auto again = view_token(path, &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(*again, *first) << "the next start keeps the token";
  const auto other = view_token(dir + "/other", &error);
  ASSERT_TRUE(other) << error;
  EXPECT_NE(*other, *first) << "a new one is random";
}

TEST_F(ViewToken, AFileOthersMayReadOrNoTokenIsRefused) {
  struct row {
    const char* name;
    const char* content;
    unsigned mode;
    const char* says;
  };
  // The first three rows share one content and differ in mode, so the refusal must come from the
  // mode; 0602 covers a file others may write but not read. The last three have the right mode and
  // fail on content.
  const row rows[] = {
      {"readable by the group", "0123456789abcdef0123", 0640, "chmod 600"},
      {"readable by all", "0123456789abcdef0123", 0644, "mode 644"},
      {"writable by all", "0123456789abcdef0123", 0602, "read or changed by others"},
      {"too short", "abc", 0600, "holds no token"},
      {"not a token", "0123456789abcdef 0123", 0600, "holds no token"},
      {"empty", "", 0600, "holds no token"},
  };
  for (const row& r : rows) {
    const std::string path = dir + "/token";
    { std::ofstream(path) << r.content << "\n"; }
    // Set explicitly, because the mode ofstream creates a file with depends on the umask. The
    // stream is closed by the end of its block, so the content is on file before view_token reads
    // it.
    chmod(path.c_str(), r.mode);
    std::string error;
    EXPECT_FALSE(view_token(path, &error)) << r.name;
    EXPECT_NE(error.find(r.says), std::string::npos) << r.name << ": " << error;
    // The message must name the file, so that the user knows which one to mend.
    EXPECT_NE(error.find(path), std::string::npos) << r.name << ": " << error;
    // The next row uses the same path and must start without this row's file and mode.
    fs::remove(path);
  }
  // Not a file of its own: a link to another file, a directory.
  { std::ofstream(dir + "/elsewhere") << std::string(48, 'a') << "\n"; }
  // The target has a well-formed token and the right mode, so only the link itself can be the
  // reason for the refusal.
  chmod((dir + "/elsewhere").c_str(), 0600);
  fs::create_symlink(dir + "/elsewhere", dir + "/link");
  std::string error;
  EXPECT_FALSE(view_token(dir + "/link", &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
  fs::create_directory(dir + "/a-directory");
  EXPECT_FALSE(view_token(dir + "/a-directory", &error));
  EXPECT_NE(error.find("not a file"), std::string::npos) << error;
  // What would hold the start (a FIFO waits for a writer) or is no file at all: refused at once.
  for (const auto& [path, kind] : special_files(dir)) {
    // The lambda returns true when a token was given, which counts as not refused. The time is
    // checked apart from the answer, so a call that blocks is told from one that accepts the file.
    const refused_in_time r = refused_at_once([&] { return view_token(path, &error).has_value(); });
    EXPECT_TRUE(r.in_time) << kind << ": view_token blocked";
    EXPECT_TRUE(r.refused) << kind;
  }
  EXPECT_NE(error.find("not a file"), std::string::npos) << error;
  // Only root may give a file to another user, so this part is skipped for everyone else. Root can
  // also read the file whatever its owner and mode, so the refusal has to come from a check of the
  // owner, not from a failed open.
  if (geteuid() == 0) {
    const std::string path = dir + "/theirs";
    { std::ofstream(path) << std::string(48, 'a') << "\n"; }
    chmod(path.c_str(), 0600);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(view_token(path, &error)) << "another user's file";
    EXPECT_NE(error.find("another owner"), std::string::npos) << error;
  }
}

TEST(ViewTokenPath, IsTheUsersState) {
  const std::string path = default_token_path();
  // Only this part of the path is checked, as what comes before it depends on the user running the
  // test.
  EXPECT_NE(path.find("probe_client/view-token"), std::string::npos) << path;
}

}  // namespace
