/*
 * Makes a CA and a server certificate signed by it with OpenSSL, keeping the server pair in memory
 * and writing just the CA certificate to disk. Both certificates come from make_cert, where a null
 * issuer means self-signed. The CA has to come first, because its name, key identifier and key go
 * into the second certificate. Failed checks throw std::runtime_error.
 */
#include "support/test_ca.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace kestrin::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" is computed from the subject's public key and "keyid" is taken from the issuer, so the
  // key must be set on `cert` before extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, at the end for -1, so `ext` is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  check(cert, "X509_new");
  // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from a day ago until 30 days from now, which tolerates a clock that is somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // The name is copied here, so a self-signed certificate needs its CN entry added beforehand.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (!issuer) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid" is copied from this extension.
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    std::string san;
    for (const auto& host : fake_host_names()) {
      if (!san.empty()) san += ",";
      san += (host == "127.0.0.1" ? "IP:" : "DNS:") + host;
    }
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert, signer, NID_subject_alt_name, san);
    add_ext(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all fields set above. X509_sign returns the
  // signature's size, or 0 on failure.
  check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

TestCa make() {
  // Static because `ca_file` points into this folder after make() has returned.
  static TempDir dir;  // removed when the program ends
  TestCa ca;
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  check(ca_key, "CA key");
  X509* ca_cert = make_cert(ca_key, "Kestrin Test CA", nullptr, nullptr, 1);
  ca.server_key = EVP_EC_gen("P-256");
  check(ca.server_key, "server key");
  ca.server_cert = make_cert(ca.server_key, "Kestrin fake server", ca_cert, ca_key, 2);
  ca.ca_file = dir.path() / "test-ca.pem";
  FILE* f = std::fopen(ca.ca_file.c_str(), "wb");
  check(f, "write CA file");
  check(PEM_write_X509(f, ca_cert) == 1, "PEM");
  std::fclose(f);
  // The server certificate holds its own copy of the issuer's name, so the CA objects can go;
  // nothing more can be signed with this CA.
  X509_free(ca_cert);
  EVP_PKEY_free(ca_key);
  return ca;
}

}  // namespace

// make_cert builds the alternative names from this list, so a host added here is covered by the
// certificate too.
const std::vector<std::string>& fake_host_names() {
  static const std::vector<std::string> names = {"github.com",          "api.github.com",
                                                 "codeload.github.com", "raw.githubusercontent.com",
                                                 "uploads.github.com",  "github.example.org",
                                                 "gitlab.com",          "gitlab.example.org",
                                                 "accounts.google.com", "oauth2.googleapis.com",
                                                 "www.googleapis.com",  "api.anthropic.com",
                                                 "localhost",           "127.0.0.1"};
  return names;
}

const TestCa& test_ca() {
  // Initialization of a local static runs once even with several threads; if make() throws, the
  // next call tries again.
  static const TestCa ca = make();
  return ca;
}

}  // namespace kestrin::test
