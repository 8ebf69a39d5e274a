// The view's TLS identity (view/web_tls.h): its own certificate made once, for this computer's
// names, kept by its user alone and reused, made anew only when missing, near its end or lacking a
// name; a user's certificate and key taken as given, a key others may read refused as the token
// file is, and no FIFO, socket or device taken for a file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "special_files.h"
#include "view/web_tls.h"

namespace {

namespace fs = std::filesystem;

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class ViewTls : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/probe-view-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/view-tls.pem";
    names = {{"probe-board", "probe-board.local"}, {"192.168.7.2", "127.0.0.1", "fd00::7"}};
  }
  void TearDown() override { fs::remove_all(dir); }
  // A certificate and key made by the openssl command: `days` valid, for `san`.
  bool openssl_made(int days, const std::string& san, const std::string& certificate, const std::string& key) {
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days " +
                                std::to_string(days) + " -subj /CN=probe -addext subjectAltName=" + san + " -keyout " +
                                key + " -out " + certificate + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  std::string dir, path;
  certificate_names names;
};

TEST_F(ViewTls, ItsOwnCertificateIsMadeOnceForItsNamesAndKept) {
  std::string made, error;
  const auto first = own_tls_identity(path, names, &made, &error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(made, "made");
  EXPECT_EQ(mode_of(path), 0600u);
  const certificate_facts facts = certificate_facts_of(first->certificate_pem);
  ASSERT_TRUE(facts.ok);
  EXPECT_TRUE(facts.p256);
  EXPECT_TRUE(facts.server_auth);
  EXPECT_EQ(facts.days_valid, own_certificate_days);
  EXPECT_GE(facts.days_left, own_certificate_days - 1);
  EXPECT_EQ(facts.dns, names.dns);
  EXPECT_EQ(facts.addresses, (std::vector<std::string>{"192.168.7.2", "127.0.0.1", "fd00::7"}));
  EXPECT_EQ(facts.fingerprint, first->fingerprint);
  EXPECT_EQ(first->fingerprint.size(), 32u * 3 - 1) << first->fingerprint;
  // The file holds the key beside the certificate; the next start takes both as they are.
  EXPECT_NE(text_of(path).find("PRIVATE KEY"), std::string::npos);
  const std::string kept = text_of(path);
  made.clear();
  const auto again = own_tls_identity(path, names, &made, &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(made, "") << "reused";
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  EXPECT_EQ(text_of(path), kept);
  // Fewer names now (an address gone) is no reason for a new one.
  const auto fewer = own_tls_identity(path, {{"probe-board"}, {"192.168.7.2"}}, &made, &error);
  ASSERT_TRUE(fewer) << error;
  EXPECT_EQ(fewer->fingerprint, first->fingerprint);
}

TEST_F(ViewTls, ItIsMadeAnewOnlyWhenANameIsMissingOrItsEndIsNear) {
  std::string made, error;
  ASSERT_TRUE(own_tls_identity(path, names, &made, &error)) << error;
  struct row {
    const char* name;
    certificate_names now;
    const char* says;
  };
  const row rows[] = {
      {"an address the computer got since", {names.dns, {"192.168.7.2", "127.0.0.1", "fd00::7", "10.1.2.3"}},
       "made anew: it did not name 10.1.2.3"},
      {"a new host name", {{"other-board"}, names.addresses}, "made anew: it did not name other-board"},
  };
  for (const row& r : rows) {
    const std::string before = certificate_facts_of(text_of(path)).fingerprint;
    made.clear();
    const auto identity = own_tls_identity(path, r.now, &made, &error);
    ASSERT_TRUE(identity) << r.name << ": " << error;
    EXPECT_EQ(made, r.says) << r.name;
    EXPECT_NE(identity->fingerprint, before) << r.name;
    const certificate_facts facts = certificate_facts_of(identity->certificate_pem);
    EXPECT_EQ(facts.dns, r.now.dns) << r.name;
    EXPECT_EQ(mode_of(path), 0600u) << r.name;
  }
  // Ten days left of a certificate that names everything.
  ASSERT_TRUE(openssl_made(10, "DNS:probe-board,DNS:probe-board.local,IP:192.168.7.2,IP:127.0.0.1,IP:fd00::7",
                           dir + "/c.pem", dir + "/k.pem"));
  { std::ofstream(path) << text_of(dir + "/c.pem") << text_of(dir + "/k.pem"); }
  chmod(path.c_str(), 0600);
  made.clear();
  const auto renewed = own_tls_identity(path, names, &made, &error);
  ASSERT_TRUE(renewed) << error;
  EXPECT_EQ(made, "made anew: it had under 30 days left");
  EXPECT_GE(certificate_facts_of(renewed->certificate_pem).days_left, own_certificate_days - 1);
  // Forty days left: kept.
  ASSERT_TRUE(openssl_made(40, "DNS:probe-board,DNS:probe-board.local,IP:192.168.7.2,IP:127.0.0.1,IP:fd00::7",
                           dir + "/c.pem", dir + "/k.pem"));
  { std::ofstream(path) << text_of(dir + "/c.pem") << text_of(dir + "/k.pem"); }
  made.clear();
  const auto kept = own_tls_identity(path, names, &made, &error);
  ASSERT_TRUE(kept) << error;
  EXPECT_EQ(made, "");
  EXPECT_EQ(kept->fingerprint, certificate_facts_of(text_of(dir + "/c.pem")).fingerprint);
}

TEST_F(ViewTls, AFileOthersMayReadNoFileOrNoCertificateIsRefused) {
  std::string made, error;
  ASSERT_TRUE(own_tls_identity(path, names, &made, &error)) << error;
  const std::string good = text_of(path);
  struct row {
    const char* name;
    std::string content;
    unsigned mode;
    const char* says;
  };
  const row rows[] = {
      {"readable by the group", good, 0640, "mode 640"},
      {"readable by all", good, 0644, "read or changed by others"},
      {"no certificate", "nothing\n", 0600, "holds no certificate"},
      {"the key cut off", good.substr(0, good.find("-----BEGIN PRIVATE KEY")), 0600, "holds no private key"},
  };
  for (const row& r : rows) {
    { std::ofstream(path) << r.content; }
    chmod(path.c_str(), r.mode);
    EXPECT_FALSE(own_tls_identity(path, names, &made, &error)) << r.name;
    EXPECT_NE(error.find(r.says), std::string::npos) << r.name << ": " << error;
    EXPECT_EQ(text_of(path), r.content) << r.name << ": a refused file is left as it is";
  }
  fs::remove(path);
  fs::create_symlink(dir + "/elsewhere.pem", path);
  EXPECT_FALSE(own_tls_identity(path, names, &made, &error)) << "a link is not followed";
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir + "/elsewhere.pem")) << "nothing written through the link";
  for (const auto& [special, kind] : special_files(dir)) {
    const refused_in_time r = refused_at_once([&] { return own_tls_identity(special, names, &made, &error).has_value(); });
    EXPECT_TRUE(r.in_time) << kind << ": blocked";
    EXPECT_TRUE(r.refused) << kind;
  }
}

TEST_F(ViewTls, AUsersCertificateAndKeyAreTakenAsGiven) {
  const std::string certificate = dir + "/cert.pem", key = dir + "/key.pem";
  ASSERT_TRUE(openssl_made(90, "DNS:probe.lab.example", certificate, key));
  chmod(key.c_str(), 0600);
  std::string error;
  const auto identity = user_tls_identity(certificate, key, &error);
  ASSERT_TRUE(identity) << error;
  EXPECT_EQ(identity->fingerprint, certificate_facts_of(text_of(certificate)).fingerprint);
  EXPECT_EQ(identity->key_pem, text_of(key));
  // A certificate tool's live/ directory is made of links: followed for a user's files.
  fs::create_symlink(certificate, dir + "/live-cert.pem");
  fs::create_symlink(key, dir + "/live-key.pem");
  EXPECT_TRUE(user_tls_identity(dir + "/live-cert.pem", dir + "/live-key.pem", &error)) << error;

  ASSERT_TRUE(openssl_made(90, "DNS:other.example", dir + "/other-cert.pem", dir + "/other-key.pem"));
  chmod((dir + "/other-key.pem").c_str(), 0600);
  struct row {
    const char* name;
    std::string certificate, key;
    unsigned key_mode;
    const char* says;
  };
  const row rows[] = {
      {"a key others may read", certificate, key, 0644, "may be read or changed by others (mode 644)"},
      {"a key the group may read", certificate, key, 0640, "chmod 600"},
      {"another certificate's key", certificate, dir + "/other-key.pem", 0600, "is not that of its certificate"},
      {"the key as certificate", key, key, 0600, "holds no certificate"},
      {"no certificate file", dir + "/missing.pem", key, 0600, "cannot read the certificate (--tls-cert)"},
  };
  for (const row& r : rows) {
    chmod(r.key.c_str(), r.key_mode);
    EXPECT_FALSE(user_tls_identity(r.certificate, r.key, &error)) << r.name;
    EXPECT_NE(error.find(r.says), std::string::npos) << r.name << ": " << error;
    chmod(r.key.c_str(), 0600);
  }
  for (const auto& [special, kind] : special_files(dir)) {
    for (const bool as_key : {false, true}) {
      const refused_in_time r = refused_at_once([&] {
        return user_tls_identity(as_key ? certificate : special, as_key ? special : key, &error).has_value();
      });
      EXPECT_TRUE(r.in_time) << kind << (as_key ? " as key" : " as certificate") << ": blocked";
      EXPECT_TRUE(r.refused) << kind;
    }
  }
}

// A phone that installs the view's certificate trusts its key as an authority: a certificate that
// key signs for any other site must not verify.
TEST_F(ViewTls, ItsKeyVouchesForThisComputersNamesAlone) {
  std::string made, error;
  const auto identity = own_tls_identity(path, names, &made, &error);
  ASSERT_TRUE(identity) << error;
  const std::string authority = dir + "/authority.pem", authority_key = dir + "/authority-key.pem";
  std::ofstream(authority) << identity->certificate_pem;
  std::ofstream(authority_key) << identity->key_pem;
  chmod(authority_key.c_str(), 0600);
  struct row {
    const char* san;
    bool verifies;
  };
  const row rows[] = {
      {"DNS:probe-board.local", true}, {"IP:192.168.7.2", true},   {"IP:fd00::7", true},
      {"DNS:bank.example", false},     {"IP:192.168.7.3", false}, {"DNS:probe-board.local,DNS:bank.example", false},
  };
  int n = 0;
  for (const row& r : rows) {
    const std::string leaf = dir + "/leaf" + std::to_string(n) + ".pem", key = dir + "/leaf-key" + std::to_string(n) + ".pem";
    ++n;
    const std::string sign = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=leaf"
                             " -addext subjectAltName=" + std::string(r.san) + " -CA " + authority + " -CAkey " +
                             authority_key + " -keyout " + key + " -out " + leaf + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0) << r.san;
    const std::string verify = "openssl verify -CAfile " + authority + " " + leaf + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(verify.c_str()) == 0, r.verifies) << r.san;
  }
}

}  // namespace
