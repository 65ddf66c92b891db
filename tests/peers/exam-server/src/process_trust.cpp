#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "exam_server/test_pki.hpp"

namespace exam_server {

namespace {

// The process's PKI folder, removed when the process that made it ends (a
// forked child leaves it to its parent).
struct ProcessPki {
  TestPki pki;
  pid_t owner;
  ~ProcessPki() {
    if (::getpid() != owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(pki.dir, ignored);
  }
};

}  // namespace

const TestPki& process_trusted_pki(const std::vector<std::string>& extra_server_names) {
  static const ProcessPki made = [&] {
    const auto dir = std::filesystem::temp_directory_path() / ("hv-test-pki-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto pki = make_test_pki(dir, extra_server_names);
    // NOLINTBEGIN(concurrency-mt-unsafe): set once, before the test's channels read it
    ::setenv("SSL_CERT_FILE", pki.ca_cert_file.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    // NOLINTEND(concurrency-mt-unsafe)
    return ProcessPki{std::move(pki), ::getpid()};
  }();
  return made.pki;
}

void point_server_addresses_at(const std::string& uri) {
  for (const char* variable : {"ASSIGNMENT_GRPC_SERVER_URI", "EVENT_GRPC_SERVER_URI", "LOCKDOWN_GRPC_SERVER_URI",
                               "IAM_GRPC_SERVER_URI", "LIS_GRPC_SERVER_URI"})
    ::setenv(variable, uri.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before the test's calls
}

}  // namespace exam_server
