// The diagnosis: the host steps for each host in turn, then the system steps.
#include <chrono>
#include <memory>

#include "blocking.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dns.hpp"
#include "logging/log.hpp"
#include "probes.hpp"
#include "program.hpp"
#include "system_steps.hpp"

namespace diagnostics {
namespace {

constexpr const char* kRunTarget = "diagnostics";
// Slack on top of a blocking step's own bound before its wait is given up.
constexpr auto kBlockingSlack = std::chrono::seconds(5);

// An address literal passes and a host with no valid DNS name fails, both without a query. Any
// other host goes to the blocking lookup, which runs outside this coroutine.
asio::awaitable<bool> dns_resolves(std::shared_ptr<detail::DnsResolver> resolver, std::string host) {
  if (detail::is_ip_literal(host)) co_return true;
  auto name = detail::to_dns_name(host);
  if (!name) co_return false;
  // Longer than the resolver's own bound, so a lookup normally ends by itself and the outer limit
  // catches only one that is stuck.
  const auto limit = resolver->lookup_limit() + kBlockingSlack;
  // The lambda owns a share of the resolver and the name itself, so the lookup depends on nothing
  // in this coroutine's frame.
  auto lookup = [resolver, name = std::move(*name)](const detail::GiveUpFlag& give_up) {
    return !resolver->lookup(name, *give_up).empty();
  };
  const auto found = co_await detail::run_blocking_for(limit, std::move(lookup));
  // No result at all counts as not resolved.
  co_return found.value_or(false);
}

// Nothing when the handshake succeeded, else the host's note.
asio::awaitable<std::optional<std::string>> handshake_note(std::string host, DiagnosticsSettings settings) {
  if (auto error = detail::uri_error("https://" + host)) co_return kProbeErrorPrefix + *error;
  const auto limit = settings.grpc_handshake_limit + kBlockingSlack;
  auto handshake = [host, settings](const detail::GiveUpFlag& give_up) {
    return detail::grpc_handshake(host, settings, *give_up);
  };
  const auto outcome = co_await detail::run_blocking_for(limit, std::move(handshake));
  if (!outcome) co_return kHandshakeFailedNote;
  // Tested before ok, because a setup error leaves ok false as well and would otherwise be
  // reported as a failed handshake.
  if (outcome->setup_error) co_return kProbeErrorPrefix + *outcome->setup_error;
  if (!outcome->ok) co_return kHandshakeFailedNote;
  co_return std::nullopt;
}

// The steps run in order and the first failure ends the host, so a record holds at most one note,
// that of the step that stopped it.
asio::awaitable<DiagnosticsHost> diagnose_host(std::shared_ptr<detail::DnsResolver> resolver, std::string host,
                                               DiagnosticsSettings settings) {
  DiagnosticsHost record;
  // The host is reported as the caller gave it; the converted DNS name stays inside dns_resolves.
  record.host = host;
  record.dns_ok = co_await dns_resolves(resolver, host);
  if (!record.dns_ok) {
    record.notes.emplace_back(kDnsFailedNote);
    co_return record;
  }
  record.tcp_443_ok = co_await detail::tcp_reachable(host, settings);
  if (!record.tcp_443_ok) {
    record.notes.emplace_back(kTcpUnreachableNote);
    co_return record;
  }
  auto note = co_await handshake_note(host, settings);
  record.grpc_h2_ok = !note.has_value();
  if (note) record.notes.push_back(std::move(*note));
  co_return record;
}

// Runs a program of the system steps and applies the captured-text rule.
asio::awaitable<std::optional<std::string>> program_text(std::string name, std::vector<std::string> args,
                                                         std::chrono::milliseconds limit) {
  auto run = [name, args = std::move(args), limit](const detail::GiveUpFlag&) {
    return detail::run_program(name, args, limit);
  };
  const auto done = co_await detail::run_blocking_for(limit + kBlockingSlack, std::move(run));
  if (!done) co_return std::nullopt;
  // A timeout is logged here and nowhere turned into an error: captured_text returns nothing for a
  // run that did not exit by itself.
  if (done->end == detail::ProgramRun::End::TimedOut) {
    HV_WARN(kRunTarget, "program did not exit within its time limit and was killed", {"program", name},
            {"limit_ms", static_cast<std::int64_t>(limit.count())});
  }
  co_return detail::captured_text(*done);
}

}  // namespace

asio::awaitable<DiagnosticsReport> run_diagnostics(std::vector<std::string> hosts) {
  return run_diagnostics(std::move(hosts), DiagnosticsSettings{});
}

// Hosts are diagnosed one after another, so the report keeps their order and their duplicates, and
// a repeated name can be answered from the resolver's cache. A host that fails does not stop the
// ones after it.
asio::awaitable<DiagnosticsReport> run_diagnostics(std::vector<std::string> hosts, DiagnosticsSettings settings) {
  DiagnosticsReport report;
  const auto started = std::chrono::system_clock::now();
  // The resolver and its cache belong to this run alone.
  auto resolver = std::make_shared<detail::DnsResolver>(settings);
  for (auto& host : hosts) {
    auto diagnosed = co_await diagnose_host(resolver, std::move(host), settings);
    report.hosts.push_back(std::move(diagnosed));
  }
  report.system.clock_ok = true;
  std::string proxy_program(detail::kProxyProgram);
  auto proxy_arguments = detail::proxy_arguments();
  // The two programs run in turn, each with the full time limit. One that yields no text leaves
  // its own field empty and does not keep the other from running.
  report.system.proxy_info =
      co_await program_text(std::move(proxy_program), std::move(proxy_arguments), settings.program_time_limit);
  std::string agents_program(detail::kAgentsProgram);
  auto agents_arguments = detail::agents_arguments();
  report.system.agents_summary =
      co_await program_text(std::move(agents_program), std::move(agents_arguments), settings.program_time_limit);
  const auto finished = std::chrono::system_clock::now();
  report.started_at = format_timestamp(started);
  report.finished_at = format_timestamp(finished);
  co_return report;
}

}  // namespace diagnostics
