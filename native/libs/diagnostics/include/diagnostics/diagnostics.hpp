// One-shot network diagnosis: per host DNS, TCP and the TLS/HTTP/2 handshake
// of the gRPC channels, then the machine's proxy setting and the installed
// agent services, gathered in one report that renders as pretty JSON.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "diagnostics/settings.hpp"

namespace diagnostics {

struct DiagnosticsHost {
  std::string host;
  bool dns_ok = false;
  bool tcp_443_ok = false;
  bool grpc_h2_ok = false;
  // The note of the step that failed, if any (at most one).
  std::vector<std::string> notes;

  bool operator==(const DiagnosticsHost&) const = default;
};

struct DiagnosticsSystem {
  bool clock_ok = false;
  std::optional<std::string> proxy_info;
  std::optional<std::string> agents_summary;

  bool operator==(const DiagnosticsSystem&) const = default;
};

struct DiagnosticsReport {
  std::string started_at;
  std::string finished_at;
  std::vector<DiagnosticsHost> hosts;
  DiagnosticsSystem system;

  // Two-space indented JSON, members in field order, no final line break.
  std::string to_pretty_json() const;
  // True when every host passed the HTTP/2 step (and for no hosts at all).
  bool all_hosts_grpc_ok() const;

  bool operator==(const DiagnosticsReport&) const = default;
};

// Failure notes of the host steps.
inline constexpr const char* kDnsFailedNote = "DNS resolution failed";
inline constexpr const char* kTcpUnreachableNote = "TCP 443 unreachable";
inline constexpr const char* kHandshakeFailedNote = "gRPC (h2) handshake failed";
// Followed by the URI parser's or the TLS set-up's message.
inline constexpr const char* kProbeErrorPrefix = "gRPC probe error: ";

// The host names to probe carry no scheme and no port. Never fails: every
// failure is a false flag and a note in the report. Blocking work (name
// resolution, the handshake waits, the programs) runs on the blocking pool.
asio::awaitable<DiagnosticsReport> run_diagnostics(std::vector<std::string> hosts);
asio::awaitable<DiagnosticsReport> run_diagnostics(std::vector<std::string> hosts, DiagnosticsSettings settings);

// RFC 3339 in UTC: 2024-05-01T08:30:00Z, or with the fraction of the second
// without trailing zeros (…:00.5Z) when it is not zero.
std::string format_timestamp(std::chrono::system_clock::time_point instant);

}  // namespace diagnostics
