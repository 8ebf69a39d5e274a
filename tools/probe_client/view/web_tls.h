#pragma once

// The view's TLS identity: the certificate and key its HTTPS port shows. A user's own (--tls-cert,
// --tls-key), or one the view makes itself: self-signed, ECDSA P-256, for this computer's names
// and addresses, serverAuth, valid 825 days (the longest phones accept), kept with its key in one
// file readable by this user alone beside the token, reused while it fits and made anew when it
// is missing, has under 30 days left or lacks a name or address this computer has now. All of it
// through OpenSSL's own API.

#include <optional>
#include <string>
#include <vector>

constexpr int own_certificate_days = 825;
constexpr int certificate_renew_days = 30;

struct tls_identity {
  std::string certificate_pem;  // the server's certificate first, then its chain
  std::string key_pem;
  std::string fingerprint;      // SHA-256 of the server's certificate, "AB:CD:..." as browsers show it
};

// The names the view's own certificate carries.
struct certificate_names {
  std::vector<std::string> dns;        // NAME, NAME.local
  std::vector<std::string> addresses;  // IPv4 and IPv6 literals
};
// This computer's: its host name, NAME.local and the addresses of its interfaces (link-local IPv6
// left out: no browser can name it).
certificate_names certificate_names_now();

// The user's certificate (a PEM chain) and key. The key must be this user's alone, as the token
// is; neither may be a FIFO, device or socket. Nullopt with the reason.
std::optional<tls_identity> user_tls_identity(const std::string& certificate_path, const std::string& key_path,
                                              std::string* error);

// The view's own, kept at `path`: read when it fits `names` and has certificate_renew_days left,
// else made (and `made` says why, "made" or "made anew: ..."); nullopt with the reason when the
// file cannot be read or written, is not this user's alone, or holds no certificate and key.
std::optional<tls_identity> own_tls_identity(const std::string& path, const certificate_names& names,
                                             std::string* made, std::string* error);

// Where the view keeps its own certificate: beside the token, as view-tls.pem.
std::string own_certificate_path(const std::string& token_path);

// What a certificate in PEM says, for the tests and the start's message.
struct certificate_facts {
  bool ok = false;
  std::vector<std::string> dns, addresses;
  long days_valid = 0;  // notBefore to notAfter
  long days_left = 0;
  bool server_auth = false;
  bool p256 = false;
  std::string fingerprint;
};
certificate_facts certificate_facts_of(const std::string& certificate_pem);
