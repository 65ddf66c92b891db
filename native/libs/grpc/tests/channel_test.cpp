/*
 * Tests the trust roots and the address checks of connect_channel. One test verifies the built-in
 * root certificate by size, line ends and fingerprint. The others run connection attempts to
 * completion through connect_error and compare the error texts, first for addresses that must be
 * refused and then for a process whose root store is empty. The last one changes environment
 * variables, which the whole process shares, so it restores them before its final connection.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "server_calls/connect_channel.hpp"
#include "server_fixture.hpp"

namespace {

TEST(BuiltinRoot, IsIsrgRootX1AsCrLfPem) {
  const auto pem = server_calls::builtin_root_pem();
  EXPECT_EQ(pem.size(), 1970u);
  EXPECT_EQ(std::count(pem.begin(), pem.end(), '\n'), 31);
  EXPECT_EQ(std::count(pem.begin(), pem.end(), '\r'), 31);
  // The fingerprint is over the DER bytes inside the block.
  std::string body;
  // Starts after the BEGIN line and joins the base64 lines without their CR LF, as EVP_DecodeBlock
  // takes no line breaks in the middle of its input.
  for (auto line_start = pem.find('\n') + 1; line_start < pem.size();) {
    const auto end = pem.find("\r\n", line_start);
    const auto line = pem.substr(line_start, end - line_start);
    if (line.starts_with("-----END")) break;
    body += line;
    line_start = end + 2;
  }
  // Four base64 characters decode to three bytes, so a buffer as long as the text is more than
  // enough.
  std::string der(body.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
  ASSERT_GT(n, 0);
  // The returned length counts padded positions as zero bytes. They have to go before hashing, or
  // the digest would not match.
  der.resize(static_cast<std::size_t>(n));
  while (!der.empty() && der.back() == '\0') der.pop_back();  // base64 padding
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02X}", b);
  EXPECT_EQ(hex, "96BCEC06264976F37460779ACF28C5A7CFE8A3C0AAE11A8FFCEE05C0BDDF08C6");
}

// The error of a connection attempt: every context and its newest alone;
// nothing when it connected.
std::optional<std::pair<std::string, std::string>> connect_error(runtime::Runtime& rt, std::string uri) {
  // The URI is passed as a parameter and not captured: a coroutine keeps its parameters in its own
  // frame, while captures live in the lambda object.
  return rt.block_on([](std::string u) -> asio::awaitable<std::optional<std::pair<std::string, std::string>>> {
    auto result = co_await server_calls::connect_channel(std::move(u));
    if (result) co_return std::nullopt;
    co_return std::pair{result.error().text(), result.error().plain_text()};
  }(std::move(uri)));
}

struct UriCase {
  std::string uri;
  std::string text;  // every context, newest first
};

// The cases cover both sources of refusal: the parser's messages, wrapped with the URI, and the
// checks on a URI that parsed. The empty URI leaves a blank between its two colons, and "GRPCS" is
// quoted in upper case because the parser lowers only http and https.
TEST(ConnectChannel, RefusesBadAddressesBeforeAnyNetworkActivity) {
  auto runtime = runtime::Runtime::create(2);
  ASSERT_TRUE(runtime);
  const UriCase cases[] = {
      {"", "Invalid URI: : empty string"},
      {"https://exa mple", "Invalid URI: https://exa mple: invalid uri character"},
      {"/only/a/path", "URI missing host: /only/a/path"},
      {"http://localhost:1", "Expected https/grpcs URI, got `http`"},
      {"GRPCS://localhost:1", "Expected https/grpcs URI, got `GRPCS`"},
      {"ftp://localhost", "Expected https/grpcs URI, got `ftp`"},
      {"https://localhost:99999", "Invalid URI: https://localhost:99999: invalid port"},
  };
  for (const auto& c : cases) {
    auto error = connect_error(**runtime, c.uri);
    ASSERT_TRUE(error) << c.uri;
    EXPECT_EQ(error->first, c.text);
  }
}

// Points SSL_CERT_FILE at `file` and unsets SSL_CERT_DIR while it lives;
// then both are as it found them, so later tests of the process keep the
// roots they trust.
class RootsReplaced {
 public:
  // Member initializers run before the body, so the old values are saved before either variable is
  // changed.
  explicit RootsReplaced(const std::string& file) : file_(current("SSL_CERT_FILE")), dir_(current("SSL_CERT_DIR")) {
    // NOLINTBEGIN(concurrency-mt-unsafe): the test is alone here
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    // NOLINTEND(concurrency-mt-unsafe)
  }
  ~RootsReplaced() {
    restore("SSL_CERT_FILE", file_);
    restore("SSL_CERT_DIR", dir_);
  }
  // A copy would restore the variables a second time, possibly in the middle of another
  // replacement.
  RootsReplaced(const RootsReplaced&) = delete;
  RootsReplaced& operator=(const RootsReplaced&) = delete;

 private:
  // Copies the text, since a later setenv may invalidate the pointer from getenv. nullopt stands
  // for an unset variable, which restore() unsets again; an empty value is put back as empty.
  static std::optional<std::string> current(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): the test is alone here
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    // NOLINTBEGIN(concurrency-mt-unsafe): the test is alone here
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
    // NOLINTEND(concurrency-mt-unsafe)
  }
  std::optional<std::string> file_;
  std::optional<std::string> dir_;
};

TEST(ConnectChannel, NoPlatformRootsFailsTlsSetUpAndLeavesTheProcessTrustAsItWas) {
  auto runtime = runtime::Runtime::create(2);
  ASSERT_TRUE(runtime);
  exam_server::ExamServer server({grpc_test::trusted_pki()});
  const std::string empty = ::testing::TempDir() + "/no-roots-" + std::to_string(::getpid()) + ".pem";
  // Creates the file with no content, so the path exists but holds no certificate.
  std::ofstream(empty) << "";
  // Deletes the file when the test ends, also when a failed ASSERT returns early. It is declared
  // outside the inner block, so the environment is restored before the file goes.
  struct Removed {
    std::string path;
    ~Removed() { std::remove(path.c_str()); }
  } removed{empty};
  {
    // The block limits the replacement to these attempts; the connection after it needs the
    // original roots again.
    const RootsReplaced no_roots(empty);
    // An upper-case scheme and a URI without a port must get past the address checks and fail only
    // at TLS set-up.
    for (const char* uri : {"https://localhost:1", "HTTPS://localhost:1", "grpcs://localhost"}) {
      auto error = connect_error(**runtime, uri);
      ASSERT_TRUE(error) << uri;
      // Compares the newest context alone, so the test does not depend on the wording of the
      // causes beneath it.
      EXPECT_EQ(error->second, "Failed to configure TLS") << uri;
    }
  }
  // nullopt means connected. The same process can still reach a server with a trusted certificate,
  // so the failed attempts left no empty root set behind.
  EXPECT_EQ(connect_error(**runtime, server.uri()), std::nullopt);
}

}  // namespace
