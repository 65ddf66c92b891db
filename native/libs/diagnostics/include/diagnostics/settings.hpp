// Settings of a diagnostics run: the resolver's name servers and options, the
// probed port and every time limit. The defaults are the production values;
// tests point the resolver and the probes at servers on loopback.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace diagnostics {

struct DiagnosticsSettings {
  // DNS step: the run's own resolver (Google Public DNS, two IPv4 and two
  // IPv6 addresses), never the machine's resolver configuration.
  std::vector<std::string> name_servers = {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"};
  std::uint16_t name_server_port = 53;
  // Entries of this file answer before any query.
  std::string hosts_file = "/etc/hosts";
  std::chrono::milliseconds dns_query_timeout{5000};
  int dns_attempts = 2;
  std::size_t dns_cache_entries = 32;

  // TCP and HTTP/2 steps: the port probed on every host.
  std::uint16_t https_port = 443;
  // The operating system's name resolution of the TCP step.
  std::chrono::milliseconds system_resolve_limit{10000};
  std::chrono::milliseconds tcp_connect_deadline{8000};

  // HTTP/2 step: the probe channel's settings.
  std::chrono::milliseconds grpc_request_timeout{12000};
  std::chrono::milliseconds grpc_connect_timeout{12000};
  std::chrono::milliseconds grpc_keepalive_interval{60000};
  std::chrono::milliseconds grpc_keepalive_timeout{20000};
  // Resolution, TCP, TLS and the start of HTTP/2 together.
  std::chrono::milliseconds grpc_handshake_limit{20000};

  // System steps: each program ("netsh", "powershell") gets this long to
  // exit; one still running then is killed and yields no text.
  std::chrono::milliseconds program_time_limit{30000};
};

}  // namespace diagnostics
