// The records from which the process reviver starts the killed processes
// again.
#include "lockdown_windows/paths.hpp"
#include "lockdown_windows/process/handle.hpp"
#include "lockdown_windows/process/snapshot.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "snapshot_names.hpp"

namespace lockdown_windows::process::snapshot {

namespace {

using platform::TableProcess;

// Cuts at the first '=' only, so "OPTS=a=b" gives the name "OPTS" and the value "a=b". Entries
// without '=' are dropped.
std::vector<std::pair<std::u16string, std::u16string>> split_environment(const std::vector<std::u16string>& entries) {
  std::vector<std::pair<std::u16string, std::u16string>> out;
  for (const auto& entry : entries) {
    auto cut = entry.find(u'=');
    if (cut == std::u16string::npos) continue;
    out.emplace_back(entry.substr(0, cut), entry.substr(cut + 1));
  }
  return out;
}

}  // namespace

// Builds the record that revive_process later starts from. A process that hosts a service is
// recorded by its service name, without folder or environment, because it is started again through
// the service and not from its path.
std::optional<ProcessState> ProcessSnapshot::revivable(const TableProcess& p,
                                                       const std::vector<wmi::WmiService>& services) const {
  if (!p.exe) return std::nullopt;  // nothing to start it from again
  for (const auto& service : services) {
    if (service.process_id != p.pid) continue;
    return ProcessState{.path = *p.exe,
                        .command_line = p.command_line,
                        .ran_as_user = service.start_name != "LocalSystem",
                        .service_name = service.name};
  }
  auto system = handle::is_system_account_process(p.user_sid);
  // Without knowing the account there is no telling in which session to start the process, so it
  // is left out of the revival.
  if (!system) {
    HV_WARN(kTarget, "failed to query if process is local system", {"err", display(system.error())},
            {"proc", describe(p)});
    return std::nullopt;
  }
  ProcessState state{.path = *p.exe,
                     .command_line = p.command_line,
                     .working_dir = p.working_dir,
                     .environment = split_environment(p.environment),
                     .ran_as_user = !*system};
  // A failed session lookup is tolerated: session_id stays empty, and revive_process then uses the
  // console session.
  if (state.ran_as_user)
    if (auto session = platform::processes()->process_id_to_session_id(p.pid)) state.session_id = *session;
  return state;
}

std::vector<ProcessState> ProcessSnapshot::collect_revivable_processes(
    const KeySet& keys, const std::u16string& windows_directory, const std::vector<wmi::WmiService>& services) const {
  std::vector<ProcessState> out;
  for (const auto& key : keys) {
    const auto* p = processes_.find(key.pid);
    // The path is tested here because the folder comparison below dereferences it; the start time
    // guards against a reused PID.
    if (!p || p->start_time != key.start_time || !p->exe) continue;
    // Programs under the Windows directory are not recorded and so are not started again.
    if (paths::starts_with(*p->exe, windows_directory)) continue;
    if (auto state = revivable(*p, services)) out.push_back(std::move(*state));
  }
  return out;
}

}  // namespace lockdown_windows::process::snapshot
