#pragma once
// A certificate authority made for the tests, once per test program, with a
// server certificate for every host name the fake servers stand in for.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrin::test {

// The names the server certificate covers (127.0.0.1 as an IP address).
const std::vector<std::string>& fake_host_names();

struct TestCa {
  std::filesystem::path ca_file;  // PEM of the CA certificate, for the client to trust
  X509* server_cert = nullptr;    // owned for the life of the program
  EVP_PKEY* server_key = nullptr;
};

// Made on first use into a temporary folder removed at exit.
const TestCa& test_ca();

}  // namespace kestrin::test
