#include "view/web_tls.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include <arpa/inet.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/user_file.h"
#include "view/web_access.h"

namespace {

template <auto release>
struct releaser {
  template <class T>
  void operator()(T* p) const { release(p); }
};
using bio_ptr = std::unique_ptr<BIO, releaser<BIO_free_all>>;
using x509_ptr = std::unique_ptr<X509, releaser<X509_free>>;
using key_ptr = std::unique_ptr<EVP_PKEY, releaser<EVP_PKEY_free>>;
using names_ptr = std::unique_ptr<GENERAL_NAMES, releaser<GENERAL_NAMES_free>>;
using usage_ptr = std::unique_ptr<EXTENDED_KEY_USAGE, releaser<EXTENDED_KEY_USAGE_free>>;
using bn_ptr = std::unique_ptr<BIGNUM, releaser<BN_free>>;
using constraints_ptr = std::unique_ptr<NAME_CONSTRAINTS, releaser<NAME_CONSTRAINTS_free>>;

// A PEM file is a few kilobytes; a chain a few more.
constexpr size_t max_pem_bytes = 256 * 1024;

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bio_ptr memory_of(const std::string& bytes) { return bio_ptr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))); }

std::string pem_of(const std::function<int(BIO*)>& write) {
  bio_ptr out(BIO_new(BIO_s_mem()));
  if (!out || write(out.get()) != 1) return "";
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string fingerprint_of(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &n) != 1) return "";
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int k = 0; k < n; ++k) {
    if (k > 0) out += ':';
    out += hex[digest[k] >> 4];
    out += hex[digest[k] & 15];
  }
  return out;
}

// The certificate and key in `certificate_pem` and `key_pem`, checked to belong together.
std::optional<tls_identity> identity_of(std::string certificate_pem, std::string key_pem, const std::string& where,
                                        std::string* error) {
  const bio_ptr cert_in = memory_of(certificate_pem), key_in = memory_of(key_pem);
  const x509_ptr certificate(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr));
  const key_ptr key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
  if (!certificate || !key) {
    ERR_clear_error();
    *error = where + " holds no " + (certificate ? "private key" : "certificate") + " in PEM";
    return std::nullopt;
  }
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    *error = "the key in " + where + " is not that of its certificate";
    return std::nullopt;
  }
  return tls_identity{std::move(certificate_pem), std::move(key_pem), fingerprint_of(certificate.get())};
}

// `missing`, when given, is set when there is no file at `path`.
std::optional<std::string> read_file(const std::string& path, const std::string& what, bool secret, bool follow,
                                     std::string* error, bool* missing = nullptr) {
  const auto file = open_regular_file(path, what, follow, error);
  if (!file && missing != nullptr) *missing = errno == ENOENT;
  if (!file) return std::nullopt;
  if (secret) {
    if (const std::string problem = secret_mode_problem(file->st); !problem.empty()) {
      *error = what + " in " + path + " may be read or changed by others (" + problem +
               "): make it this user's, readable by it alone (chmod 600)";
      return std::nullopt;
    }
  }
  return read_all(*file, path, max_pem_bytes, error);
}

bool add_extension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  return added == 1;
}

// A name as a GENERAL_NAME, built from its bytes: a host name is never parsed as configuration.
// With `as_subtree` an address carries a mask of all ones after it, as a name constraint has it.
GENERAL_NAME* dns_name(const std::string& dns) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (name == nullptr || text == nullptr || ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(text);
    return nullptr;
  }
  GENERAL_NAME_set0_value(name, GEN_DNS, text);
  return name;
}

GENERAL_NAME* address_name(const std::string& address, bool as_subtree) {
  ASN1_OCTET_STRING* bytes = a2i_IPADDRESS(address.c_str());
  if (bytes == nullptr) return nullptr;
  if (as_subtree) {
    std::string with_mask(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bytes)),
                          static_cast<size_t>(ASN1_STRING_length(bytes)));
    with_mask.append(with_mask.size(), '\xff');
    if (ASN1_OCTET_STRING_set(bytes, reinterpret_cast<const unsigned char*>(with_mask.data()),
                              static_cast<int>(with_mask.size())) != 1) {
      ASN1_OCTET_STRING_free(bytes);
      return nullptr;
    }
  }
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (name == nullptr) {
    ASN1_OCTET_STRING_free(bytes);
    return nullptr;
  }
  GENERAL_NAME_set0_value(name, GEN_IPADD, bytes);
  return name;
}

bool add_names(X509* certificate, const certificate_names& names) {
  names_ptr list(sk_GENERAL_NAME_new_null());
  for (const std::string& dns : names.dns) {
    GENERAL_NAME* name = dns_name(dns);
    if (name == nullptr) return false;
    sk_GENERAL_NAME_push(list.get(), name);
  }
  for (const std::string& address : names.addresses)
    if (GENERAL_NAME* name = address_name(address, false)) sk_GENERAL_NAME_push(list.get(), name);
  return X509_add1_ext_i2d(certificate, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// A phone that installs the certificate as an authority trusts its key: the constraint keeps that
// trust to this computer's own names, so the key (kept on this computer) can vouch for no other site.
bool add_name_constraints(X509* certificate, const certificate_names& names) {
  if (names.dns.empty() && names.addresses.empty()) return true;
  const constraints_ptr constraints(NAME_CONSTRAINTS_new());
  if (!constraints) return false;
  constraints->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  const auto permit = [&](GENERAL_NAME* name) {
    GENERAL_SUBTREE* subtree = name != nullptr ? GENERAL_SUBTREE_new() : nullptr;
    if (subtree == nullptr) {
      GENERAL_NAME_free(name);
      return false;
    }
    GENERAL_NAME_free(subtree->base);
    subtree->base = name;
    sk_GENERAL_SUBTREE_push(constraints->permittedSubtrees, subtree);
    return true;
  };
  for (const std::string& dns : names.dns)
    if (!permit(dns_name(dns))) return false;
  for (const std::string& address : names.addresses)
    if (GENERAL_NAME* name = address_name(address, true); name != nullptr && !permit(name)) return false;
  return X509_add1_ext_i2d(certificate, NID_name_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) == 1;
}

std::optional<tls_identity> make_identity(const certificate_names& names, std::string* error) {
  const key_ptr key(EVP_EC_gen("P-256"));
  const x509_ptr certificate(X509_new());
  const bn_ptr serial(BN_new());
  X509* c = certificate.get();
  const std::string common_name = names.dns.empty() ? "probe_client view" : names.dns.front();
  X509_NAME* subject = certificate ? X509_get_subject_name(c) : nullptr;
  // A serial of 128 random bits, as the browsers' rules ask; notBefore an hour back for clocks
  // a little behind, the whole span 825 days.
  const bool made =
      key && certificate && serial && X509_set_version(c, 2) == 1 &&
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c)) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(c), own_certificate_days, -3600, nullptr) != nullptr &&
      X509_set_pubkey(c, key.get()) == 1 &&
      X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("probe_client view"), -1, -1, 0) == 1 &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1 &&
      X509_set_issuer_name(c, subject) == 1 && add_names(c, names) &&
      // Its own authority, so that a phone can install it as one it trusts.
      add_extension(c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") && add_name_constraints(c, names) &&
      add_extension(c, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
      add_extension(c, NID_ext_key_usage, "serverAuth") && add_extension(c, NID_subject_key_identifier, "hash") &&
      X509_sign(c, key.get(), EVP_sha256()) > 0;
  if (!made) {
    *error = "cannot make the view's certificate: " + openssl_error();
    return std::nullopt;
  }
  std::string certificate_pem = pem_of([&](BIO* out) { return PEM_write_bio_X509(out, c); });
  std::string key_pem =
      pem_of([&](BIO* out) { return PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return tls_identity{std::move(certificate_pem), std::move(key_pem), fingerprint_of(c)};
}

// Why the kept certificate no longer does, or empty when it does.
std::string unfit(const std::string& certificate_pem, const certificate_names& names) {
  const bio_ptr in = memory_of(certificate_pem);
  const x509_ptr certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!certificate) return "it holds no certificate";
  int days = 0, seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(certificate.get())) != 1 ||
      days < certificate_renew_days)
    return "it had under " + std::to_string(certificate_renew_days) + " days left";
  for (const std::string& dns : names.dns)
    if (X509_check_host(certificate.get(), dns.c_str(), dns.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1)
      return "it did not name " + dns;
  for (const std::string& address : names.addresses)
    if (X509_check_ip_asc(certificate.get(), address.c_str(), 0) != 1) return "it did not name " + address;
  return "";
}

// The certificate's part and the key's part of one PEM file.
void split_pem(const std::string& pem, std::string* certificate_pem, std::string* key_pem) {
  const std::string key_begin = "-----BEGIN PRIVATE KEY-----";
  const size_t key_at = pem.find(key_begin);
  if (key_at == std::string::npos) {
    *certificate_pem = pem;
    return;
  }
  *certificate_pem = pem.substr(0, key_at);
  *key_pem = pem.substr(key_at);
}

}  // namespace

certificate_names certificate_names_now() {
  const board_names board = board_names_now({});
  certificate_names names;
  if (!board.hostname.empty()) {
    names.dns.push_back(board.hostname);
    names.dns.push_back(board.hostname + ".local");
  }
  for (const std::string& a : board.addresses) {
    if (a.rfind("fe80:", 0) == 0 || std::count(names.addresses.begin(), names.addresses.end(), a) != 0) continue;
    names.addresses.push_back(a);
  }
  return names;
}

std::optional<tls_identity> user_tls_identity(const std::string& certificate_path, const std::string& key_path,
                                              std::string* error) {
  // A user's files may be links (a certificate tool's live/ directory is made of them).
  const auto certificate = read_file(certificate_path, "the certificate (--tls-cert)", false, true, error);
  if (!certificate) return std::nullopt;
  const auto key = read_file(key_path, "the certificate's key (--tls-key)", true, true, error);
  if (!key) return std::nullopt;
  return identity_of(*certificate, *key, certificate_path + " and " + key_path, error);
}

std::optional<tls_identity> own_tls_identity(const std::string& path, const certificate_names& names,
                                             std::string* made, std::string* error) {
  std::string why = "made";
  bool missing = false;
  const auto kept = read_file(path, "the view's certificate and key", true, false, error, &missing);
  if (kept) {
    std::string certificate_pem, key_pem;
    split_pem(*kept, &certificate_pem, &key_pem);
    auto identity = identity_of(certificate_pem, key_pem, path, error);
    if (!identity) {
      *error += ": remove it, and the next start makes a new one";
      return std::nullopt;
    }
    why = unfit(certificate_pem, names);
    if (why.empty()) return identity;
    why = "made anew: " + why;
  } else if (!missing) {
    return std::nullopt;
  }
  auto identity = make_identity(names, error);
  if (!identity || !write_secret_file(path, identity->certificate_pem + identity->key_pem, false, error))
    return std::nullopt;
  *made = why;
  return identity;
}

std::string own_certificate_path(const std::string& token_path) {
  return (std::filesystem::path(token_path).parent_path() / "view-tls.pem").string();
}

certificate_facts certificate_facts_of(const std::string& certificate_pem) {
  certificate_facts facts;
  const bio_ptr in = memory_of(certificate_pem);
  const x509_ptr certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!certificate) return facts;
  X509* c = certificate.get();
  facts.ok = true;
  facts.fingerprint = fingerprint_of(c);
  int days = 0, seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(c), X509_get0_notAfter(c)) == 1) facts.days_valid = days;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(c)) == 1) facts.days_left = days;
  const names_ptr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr)));
  for (int k = 0; names && k < sk_GENERAL_NAME_num(names.get()); ++k) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), k);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* text = name->d.dNSName;
      facts.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)), ASN1_STRING_length(text));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* bytes = name->d.iPAddress;
      const int length = ASN1_STRING_length(bytes);
      char text[INET6_ADDRSTRLEN] = {};
      if ((length == 4 || length == 16) &&
          inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(bytes), text, sizeof text) != nullptr)
        facts.addresses.emplace_back(text);
    }
  }
  facts.server_auth =
      X509_get_ext_by_NID(c, NID_ext_key_usage, -1) >= 0 && (X509_get_extended_key_usage(c) & XKU_SSL_SERVER) != 0;
  const EVP_PKEY* key = X509_get0_pubkey(c);
  char group[64] = {};
  size_t group_length = 0;
  facts.p256 = key != nullptr && EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &group_length) == 1 &&
               std::string(group) == "prime256v1";
  ERR_clear_error();
  return facts;
}
