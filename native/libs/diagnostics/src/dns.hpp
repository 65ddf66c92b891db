// The DNS step's resolver: its own name servers and options, the hosts file
// before any query, A first and AAAA only when A yields nothing, a small
// cache. Never the machine's resolver configuration.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

#include "diagnostics/settings.hpp"

namespace diagnostics::detail {

using Addresses = std::vector<asio::ip::address>;

// The host as a DNS name: IDNA (UTS #46, non-transitional) with the STD3
// ASCII rules. Nothing when the conversion fails.
std::optional<std::string> to_dns_name(std::string_view host);

// True for an IPv4 or IPv6 address literal (no brackets, no zone).
bool is_ip_literal(std::string_view host);

// The addresses the hosts file gives `name` (case-insensitive), by family.
struct HostsEntries {
  Addresses v4;
  Addresses v6;
};
HostsEntries read_hosts_file(const std::string& path, std::string_view name);

class DnsResolver {
 public:
  explicit DnsResolver(DiagnosticsSettings settings);
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  // Blocking. The addresses of `name` (an ASCII DNS name); empty when the
  // lookup fails, times out or `give_up` is set. One lookup at a time.
  Addresses lookup(const std::string& name, const std::atomic<bool>& give_up);

  // The longest a lookup takes: an A and an AAAA query, each bounded by the
  // per-query limit times the attempts.
  std::chrono::milliseconds lookup_limit() const;

 private:
  struct Channel;
  struct CacheEntry {
    Addresses addresses;
    std::chrono::steady_clock::time_point expires;
    std::list<std::string>::iterator order;
  };

  Addresses query(const std::string& name, int type, const std::atomic<bool>& give_up, int& min_ttl);
  std::optional<Addresses> cached(const std::string& name);
  void remember(const std::string& name, const Addresses& addresses, int ttl_seconds);

  DiagnosticsSettings settings_;
  std::mutex mutex_;
  std::unique_ptr<Channel> channel_;  // made at the first lookup
  bool channel_failed_ = false;
  std::unordered_map<std::string, CacheEntry> cache_;
  std::list<std::string> recent_;  // most recently used first
};

}  // namespace diagnostics::detail
