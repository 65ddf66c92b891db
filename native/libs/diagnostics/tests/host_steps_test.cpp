// The host steps against loopback peers: the run's own resolver and a fake
// name server, TCP to a closed or open port, and the TLS/HTTP/2 handshake
// against a real grpc++ server, a TLS server without h2 and bad trust.
#include <gtest/gtest.h>

#include <chrono>

#include "diagnostics/diagnostics.hpp"
#include "probes.hpp"
#include "runtime/runtime.hpp"
#include "test_pki.hpp"
#include "test_servers.hpp"

namespace diagnostics {
namespace {

using namespace std::chrono_literals;
using testing_support::CountingListener;
using testing_support::FakeDnsServer;
using testing_support::GrpcTlsServer;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Question = FakeDnsServer::Question;

// DNS query type numbers of A and AAAA.
constexpr int kA = 1;
constexpr int kAaaa = 28;

// Runs a whole diagnosis on a fresh runtime. Each run builds its own resolver, so no cached answer
// carries over from one call to the next.
DiagnosticsReport run(std::vector<std::string> hosts, DiagnosticsSettings settings) {
  auto rt = std::move(runtime::Runtime::create(2).value());
  return rt->block_on(run_diagnostics(std::move(hosts), std::move(settings)));
}

// The expected record, compared as a whole, so a wrong flag or an extra note fails the test.
DiagnosticsHost record(std::string host, bool dns, bool tcp, bool h2, std::vector<std::string> notes = {}) {
  return {std::move(host), dns, tcp, h2, std::move(notes)};
}

class HostSteps : public testing::Test {
 protected:
  // Writes the hosts file when called, so a test has to fill hosts_file_ first. Only the DNS step
  // uses the fake name server and this file; the TCP step still asks the machine's resolver.
  DiagnosticsSettings settings(const FakeDnsServer& dns, std::uint16_t https_port = 443) const {
    DiagnosticsSettings s;
    s.name_servers = {"127.0.0.1"};
    s.name_server_port = dns.port();
    s.hosts_file = dir_.write("hosts", hosts_file_).string();
    s.dns_query_timeout = 300ms;
    s.https_port = https_port;
    s.tcp_connect_deadline = 2s;
    s.system_resolve_limit = 2s;
    s.grpc_connect_timeout = 3s;
    s.grpc_handshake_limit = 5s;
    return s;
  }

  // Has to stay above path_, whose initializer asks it for its path.
  TempDir dir_;
  std::string hosts_file_;
  // No system programs on the path: the system steps end at once.
  ScopedEnv path_{"PATH", dir_.path().string()};
};

TEST_F(HostSteps, DnsFailureIsTheOnlyNoteAndNoConnectionIsMade) {
  // The machine resolves localhost, the run's own resolver does not.
  FakeDnsServer dns({});
  // The TCP step would reach this listener if it ran, so a count of zero accepted connections
  // proves that it did not.
  CountingListener listener;
  const auto report = run({"localhost"}, settings(dns, listener.port()));
  ASSERT_EQ(report.hosts.size(), 1u);
  EXPECT_EQ(report.hosts[0], record("localhost", false, false, false, {"DNS resolution failed"}));
  EXPECT_EQ(listener.accepted(), 0);
  // One question of each type: an answer without addresses leads on to AAAA and is not asked
  // again, unlike silence.
  EXPECT_EQ(dns.questions(), (std::vector<Question>{{"localhost", kA}, {"localhost", kAaaa}}));
}

TEST_F(HostSteps, AaaaIsAskedOnlyWhenAGivesNoAddressAndAnswersAreCached) {
  // Each name lists its A answers first, then its AAAA answers.
  FakeDnsServer dns({{"both.test", {{"127.0.0.1"}, {"::1"}}}, {"six.test", {{}, {"::1"}}}});
  const auto report = run({"both.test", "six.test", "both.test"}, settings(dns));
  ASSERT_EQ(report.hosts.size(), 3u);
  for (const auto& host : report.hosts) EXPECT_TRUE(host.dns_ok) << host.host;
  // The first both.test asks no AAAA because A gave an address, and the second asks nothing
  // because the cache answers it.
  EXPECT_EQ(dns.questions(), (std::vector<Question>{{"both.test", kA}, {"six.test", kA}, {"six.test", kAaaa}}));
}

TEST_F(HostSteps, HostsFileAnswersBeforeAnyQuery) {
  FakeDnsServer dns({});
  // Covers a full comment line, a trailing comment, an alias and mixed case: the lookup of
  // intranet.test has to match Intranet.Test. The name server knows no names, so only this file
  // can make dns_ok true.
  hosts_file_ = "# comment\n127.0.0.1  Intranet.Test intranet # trailing\n::1 six.test\n";
  const auto report = run({"intranet.test", "six.test"}, settings(dns));
  EXPECT_TRUE(report.hosts[0].dns_ok);
  EXPECT_TRUE(report.hosts[1].dns_ok);
  // The IPv4 entry answers at once; the IPv6-only entry after the A query found nothing.
  EXPECT_EQ(dns.questions(), (std::vector<Question>{{"six.test", kA}}));
  // The TCP step asks the machine's resolver, which knows neither name.
  EXPECT_EQ(report.hosts[0].notes, std::vector<std::string>{"TCP 443 unreachable"});
}

TEST_F(HostSteps, IpLiteralsPassWithoutAQuery) {
  FakeDnsServer dns({});
  // The closed port ends both hosts at the TCP step, so no handshake is tried.
  const auto report = run({"127.0.0.1", "::1"}, settings(dns, testing_support::closed_port()));
  EXPECT_TRUE(report.hosts[0].dns_ok);
  EXPECT_TRUE(report.hosts[1].dns_ok);
  EXPECT_TRUE(dns.questions().empty());
}

TEST_F(HostSteps, NamesAreConvertedByIdnaWithStd3RulesBeforeAnyQuery) {
  // The server knows only the converted name, so a query for the unconverted one would find
  // nothing.
  FakeDnsServer dns({{"xn--bcher-kva.test", {{"127.0.0.1"}, {}}}});
  // Underscore, space, U+2260 (not equal) and U+FF3F (fullwidth low line,
  // mapped to an underscore) break the STD3 rules; so do empty labels and
  // labels at a hyphen.
  const std::vector<std::string> invalid = {
      "bad_name.test", "exa mple.test", "\xE2\x89\xA0.test",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): "\xBFb" would be one escape
      "a\xEF\xBC\xBF"
      "b.test",
      "a..b.test", "-a.test", ""};
  // The valid name goes last, so the indices of invalid are also those of the report.
  auto hosts = invalid;
  hosts.push_back(
      "B\xC3\xBC"
      "cher.Test");
  const auto report = run(hosts, settings(dns));
  for (std::size_t i = 0; i < invalid.size(); ++i) {
    EXPECT_EQ(report.hosts[i], record(invalid[i], false, false, false, {"DNS resolution failed"}));
  }
  EXPECT_TRUE(report.hosts.back().dns_ok);
  // The report shows the host as it was given; only the query uses the converted form.
  EXPECT_EQ(report.hosts.back().host,
            "B\xC3\xBC"
            "cher.Test");
  // The single question shows that none of the seven invalid names reached the server.
  EXPECT_EQ(dns.questions(), (std::vector<Question>{{"xn--bcher-kva.test", kA}}));
}

TEST_F(HostSteps, AnUnansweredLookupEndsWithinTheResolverLimits) {
  FakeDnsServer dns({}, /*silent=*/true);
  auto s = settings(dns);
  s.dns_query_timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  const auto report = run({"quiet.test"}, s);
  // Four unanswered attempts at 200 ms come to about 0.8 s, which leaves ample room below the
  // bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(report.hosts[0].notes, std::vector<std::string>{"DNS resolution failed"});
  // Two attempts of the A query, then two of the AAAA query.
  EXPECT_EQ(
      dns.questions(),
      (std::vector<Question>{{"quiet.test", kA}, {"quiet.test", kA}, {"quiet.test", kAaaa}, {"quiet.test", kAaaa}}));
}

// The literal passes the DNS step without a query, so the refused connection alone decides the
// result.
TEST_F(HostSteps, RefusedConnectionIsTcpUnreachable) {
  FakeDnsServer dns({});
  const auto report = run({"127.0.0.1"}, settings(dns, testing_support::closed_port()));
  EXPECT_EQ(report.hosts[0], record("127.0.0.1", true, false, false, {"TCP 443 unreachable"}));
}

class Handshake : public HostSteps {
 protected:
  testing_support::TestPki pki_ = testing_support::make_test_pki({"localhost"}, {"127.0.0.1"});
  // The trusted roots of the handshake come from the environment, here a file that holds the test
  // CA alone.
  ScopedEnv cert_file_{"SSL_CERT_FILE", dir_.write("roots.pem", pki_.ca_pem).string()};
  ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
  FakeDnsServer dns_{{}};
};

TEST_F(Handshake, GrpcServerOverTlsPassesAllThreeSteps) {
  GrpcTlsServer server(pki_.server_cert_pem, pki_.server_key_pem);
  const auto report = run({"127.0.0.1"}, settings(dns_, server.port()));
  EXPECT_EQ(report.hosts[0], record("127.0.0.1", true, true, true));
  EXPECT_TRUE(report.all_hosts_grpc_ok());
  // Pins the layout as well: the members of a host stand six spaces in, below the root object, the
  // hosts array and the host object.
  EXPECT_NE(report.to_pretty_json().find("\"grpc_h2_ok\": true,\n      \"notes\": []"), std::string::npos);
}

TEST_F(Handshake, TlsWithoutH2IsAHandshakeFailureAfterTcpPassed) {
  CountingListener server(pki_.server_cert_pem, pki_.server_key_pem);
  const auto report = run({"127.0.0.1"}, settings(dns_, server.port()));
  EXPECT_EQ(report.hosts[0], record("127.0.0.1", true, true, false, {"gRPC (h2) handshake failed"}));
  EXPECT_FALSE(report.all_hosts_grpc_ok());
  // One connection is the TCP step's, closed at once, and at least one more is the handshake's. It
  // shows that the failure came after a real attempt.
  EXPECT_GE(server.accepted(), 2);
}

TEST_F(Handshake, PlainTcpServerIsAHandshakeFailure) {
  // Given no certificate, the listener satisfies the TCP step but cannot complete a TLS handshake.
  CountingListener server;
  const auto report = run({"127.0.0.1"}, settings(dns_, server.port()));
  EXPECT_EQ(report.hosts[0], record("127.0.0.1", true, true, false, {"gRPC (h2) handshake failed"}));
}

TEST_F(Handshake, UntrustedOrMisnamedCertificateIsAHandshakeFailure) {
  // Issued by a CA that the machine does not trust.
  const auto untrusted_pki = testing_support::make_test_pki({"localhost"}, {"127.0.0.1"});
  GrpcTlsServer untrusted(untrusted_pki.server_cert_pem, untrusted_pki.server_key_pem);
  // Trusted, but for another name than the host.
  const auto misnamed_pki = testing_support::make_test_pki({"other.test"}, {});
  GrpcTlsServer misnamed(misnamed_pki.server_cert_pem, misnamed_pki.server_key_pem);
  // The CA of the misnamed certificate has to be in this file, or that server would fail for its
  // issuer and the name check would go untested. The untrusted CA is left out, so the first server
  // can fail for its issuer. The variable overrides the fixture's for this test.
  ScopedEnv roots("SSL_CERT_FILE", dir_.write("both.pem", pki_.ca_pem + misnamed_pki.ca_pem).string());

  for (const auto port : {untrusted.port(), misnamed.port()}) {
    const auto report = run({"127.0.0.1"}, settings(dns_, port));
    EXPECT_EQ(report.hosts[0], record("127.0.0.1", true, true, false, {"gRPC (h2) handshake failed"}));
  }
}

TEST_F(Handshake, NoTrustedRootsIsAProbeError) {
  GrpcTlsServer server(pki_.server_cert_pem, pki_.server_key_pem);
  // The file exists but holds no certificate, so the probe stops before it makes a channel, even
  // though the server itself would pass.
  ScopedEnv empty_roots("SSL_CERT_FILE", dir_.write("empty.pem", "").string());
  const auto report = run({"127.0.0.1"}, settings(dns_, server.port()));
  // TCP has passed by then, so the note carries the setup error's text and not the plain handshake
  // failure.
  EXPECT_EQ(report.hosts[0],
            record("127.0.0.1", true, true, false, {"gRPC probe error: no trusted root certificates found"}));
}

TEST(ProbeUri, TheParserMessageOfAnInvalidAddress) {
  // An empty error marks a valid URI. The bad ones stop at different checks: "a b" at the
  // character test, "host:99999" at the port range after passing the digit count, and "[fe80::zz]"
  // at the address parser. The same loopback address is valid in brackets and refused without
  // them.
  const struct {
    const char* uri;
    std::optional<std::string> error;
  } cases[] = {
      {"https://assignment.api.eu.example.org", std::nullopt},
      {"https://127.0.0.1", std::nullopt},
      {"https://[::1]:443", std::nullopt},
      {"https://::1", "invalid authority"},
      {"https://a b", "invalid uri character"},
      {"https://", "empty host"},
      {"https://host:99999", "invalid port"},
      {"https://[fe80::zz]", "invalid IPv6 address"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::uri_error(c.uri), c.error) << c.uri;
}

}  // namespace
}  // namespace diagnostics
