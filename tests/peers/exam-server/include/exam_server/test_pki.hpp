// A test certificate authority made at test time: ECDSA P-256 keys, one CA
// that tests trust (through SSL_CERT_FILE), server certificates under it and
// one under a second CA that nobody trusts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace exam_server {

// A certificate with its private key, as files and as PEM text.
struct KeyPair {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::string cert_pem;
  std::string key_pem;
};

struct TestPki {
  std::filesystem::path dir;
  // The trusted CA: point SSL_CERT_FILE at ca_cert_file.
  std::filesystem::path ca_cert_file;
  std::string ca_cert_pem;
  // Names localhost, 127.0.0.1 and ::1 (and any extra names asked for).
  KeyPair server;
  // Names only "wrong.invalid"; issued by the trusted CA.
  KeyPair wrong_host;
  // Same names as `server`, issued by a second CA that is not in ca_cert_file.
  KeyPair untrusted;
  std::filesystem::path untrusted_ca_cert_file;
  std::string untrusted_ca_cert_pem;
};

// The host name in the certificate of TestPki::wrong_host.
inline constexpr const char* kWrongHostName = "wrong.invalid";

// Makes a fresh PKI in `dir` (created when missing; files there are
// replaced). `extra_server_names` are added to the server certificate's
// names (DNS names, or IP addresses when they parse as one). Throws
// std::runtime_error when OpenSSL or the file system fails.
TestPki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& extra_server_names = {});

// Reads the PKI that make_test_pki wrote to `dir`, or makes a new one when
// any of its files is missing. Throws std::runtime_error on failure.
TestPki open_or_make_test_pki(const std::filesystem::path& dir);

// For tests of clients: one PKI per process, made in a fresh temporary
// folder on the first call and from then on the only trust of the process
// (SSL_CERT_FILE names its CA, SSL_CERT_DIR is unset). Later calls return the
// same PKI; `extra_server_names` counts on the first call only.
const TestPki& process_trusted_pki(const std::vector<std::string>& extra_server_names = {});

// Points the clients' server address variables (ASSIGNMENT_GRPC_SERVER_URI
// and the other four) at `uri`.
void point_server_addresses_at(const std::string& uri);

}  // namespace exam_server
