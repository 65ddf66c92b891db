/*
 * Starts and stops the task that polices processes, and prepares the record from which killed
 * programs can be revived. run reads three lists from the operation, files a stop sender and a
 * shared MonitorRun under the operation's id, and detaches the task. stop signals the entries of
 * that id and learns from MonitorRun whether explorer.exe has to come back. The rollback takes its
 * own process snapshot with the same whitelist parameter, so it has to be made while the programs
 * still run.
 */
#include "handlers/windows/process_monitor.hpp"
#include "lockdown_core/model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "lockdown_windows/fs.hpp"
#include "lockdown_windows/paths.hpp"
#include "lockdown_windows/process/lookup.hpp"
#include "lockdown_windows/process/start.hpp"
#include "lockdown_windows/wmi.hpp"
#include "logging/log.hpp"
#include "platform/process_creation.hpp"
#include "platform/utf16.hpp"
#include "runtime/task.hpp"

namespace lockdown_core::handlers::windows {

namespace {

namespace snapshot = lockdown_windows::process::snapshot;
namespace wmi = lockdown_windows::wmi;

constexpr std::string_view kProcessMonitorTarget = "lockdown_core::handlers::windows::process_monitor";
constexpr std::string_view kReviverName = "ProcessReviver";

// Falls back to the usual folder both when the lookup fails and when it yields no folder.
std::u16string windows_directory() {
  if (const auto& found = lockdown_windows::fs::system_directories()) {
    const auto& folder = *found;
    if (folder) return *folder;
  }
  return u"C:\\Windows";
}

// Duplicate entries of the parameter collapse into one.
Result<std::set<std::string>> read_set(const ApplicableOperation& operation, const OperationDefinition& definition,
                                       std::size_t index) {
  auto values = get_string_array_parameter(operation, definition, index);
  if (!values) return std::unexpected(std::move(values.error()));
  return std::set<std::string>(values->begin(), values->end());
}

Result<Whitelist> read_whitelist(const ApplicableOperation& operation, const OperationDefinition& definition) {
  auto values = get_string_array_parameter(operation, definition, 0);
  if (!values) return std::unexpected(std::move(values.error()));
  Whitelist whitelist;
  for (const auto& v : *values) whitelist.insert(platform::to_utf16(v));
  return whitelist;
}

// The services as the revival records need them.
std::vector<wmi::WmiService> services_for_revival() {
  auto listed = wmi::list_services();
  // A failed query does not stop the rollback: the records are then collected without any service
  // data.
  if (!listed) {
    HV_ERROR(kProcessMonitorTarget, "failed to query services", {"err", display(listed.error())});
    return {};
  }
  std::vector<wmi::WmiService> out;
  std::vector<std::string> names;
  for (const auto& s : *listed) {
    names.push_back(s.name);
    out.push_back({.process_id = s.process_id,
                   .name = s.name,
                   .path_name = s.path_name ? std::optional(platform::from_utf16_lossy(*s.path_name)) : std::nullopt,
                   .display_name = s.display_name,
                   .state = {},
                   .start_name = s.start_name});
  }
  HV_TRACE(kProcessMonitorTarget, "services found", {"services", base::debug::of(names)});
  return out;
}

}  // namespace

// The result can be shorter than the input, so positions in the two lists need not match.
std::vector<std::string> encode_process_states(const std::vector<ProcessState>& states) {
  std::vector<std::string> out;
  for (const auto& state : states) {
    auto text = lockdown_windows::process::process_state_to_json(state);
    if (text) {
      out.push_back(std::move(*text));
      continue;
    }
    HV_ERROR(kProcessMonitorTarget, "failed to serialize process state", {"err", text.error()},
             {"state", process_state_summary(state)});
  }
  return out;
}

// A state with two arguments and the variables PATH and TEMP reads "C:\a.exe (2 arguments;
// environment: PATH,TEMP)", with "; service X" added when it belongs to service X.
std::string process_state_summary(const ProcessState& state) {
  std::string names;
  for (const auto& [name, value] : state.environment)
    names += (names.empty() ? "" : ",") + platform::from_utf16_lossy(name);
  return fmt::format("{} ({} arguments; environment: {}){}", platform::from_utf16_lossy(state.path),
                     state.command_line.size(), names,
                     state.service_name ? fmt::format("; service {}", *state.service_name) : std::string());
}

// The entry "Notepad.exe" matches "C:\Windows\notepad.exe", while "C:\Tools\a.exe" matches that
// one path. A path without any name in it matches nothing.
bool is_whitelisted(const Whitelist& whitelist, const std::u16string& path) {
  auto parts = lockdown_windows::paths::parse_path(path);
  if (parts.names.empty()) return false;
  const auto& file_name = parts.names.back();
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  for (const auto& entry : whitelist) {
    auto entry_parts = lockdown_windows::paths::parse_path(entry);
    // A drive prefix alone is enough to make an entry a full path. Such an entry must not go on to
    // the file name comparison, or it would allow its name in other folders.
    if (entry_parts.has_root || !entry_parts.prefix.empty()) {
      if (lockdown_windows::paths::same_path(entry, path)) return true;
      continue;
    }
    // The entry's whole text is compared with the file name, so a relative entry with a folder,
    // such as "bin\a.exe", does not match here.
    if (entry.size() != file_name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < entry.size(); ++i) same = lower(entry[i]) == lower(file_name[i]);
    if (same) return true;
  }
  return false;
}

// Parameter 0 is the whitelist, 1 the allowed signers and 2 the hashes of allowed unsigned files.
// The first one that cannot be read decides the error.
Result<MonitorLists> ProcessMonitor::read_lists(const ApplicableOperation& operation) const {
  auto whitelist = read_whitelist(operation, definition_);
  if (!whitelist) return std::unexpected(std::move(whitelist.error()));
  auto signers = read_set(operation, definition_, 1);
  if (!signers) return std::unexpected(std::move(signers.error()));
  auto hashes = read_set(operation, definition_, 2);
  if (!hashes) return std::unexpected(std::move(hashes.error()));
  return MonitorLists{std::move(*whitelist), std::move(*signers), std::move(*hashes)};
}

// Counts by the finished flag and not by the size of the map, because ended tasks keep their
// entries until the next run.
std::size_t ProcessMonitor::running_tasks() const {
  return static_cast<std::size_t>(
      std::count_if(running_.begin(), running_.end(), [](const auto& e) { return !e.second.run->finished.load(); }));
}

asio::awaitable<Result<void>> ProcessMonitor::run(const ApplicableOperation& operation) {
  HV_CO_TRY(lists, read_lists(operation));
  // Tasks that ended on their own leave their entries behind until now.
  std::erase_if(running_, [](const auto& entry) { return entry.second.run->finished.load(); });
  auto [stop_sender, stop_receiver] = runtime::broadcast::channel<bool>(1);
  auto run = std::make_shared<MonitorRun>();
  // Filed before the task is spawned, so a stop can find it from the start. Running the same id
  // twice gives two entries, and stop signals both.
  running_.emplace(operation.id, Running{std::move(stop_sender), run});
  auto executor = co_await asio::this_coro::executor;
  runtime::spawn_detached(executor,
                          process_monitor_loop(operation, std::move(*lists), std::move(stop_receiver), settings_, run),
                          "process_monitor_loop");
  // Started comes from the task, once its first sweep is done.
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ProcessMonitor::stop(const ApplicableOperation& operation) {
  bool ended_explorer = false;
  // The entries stay in the map after the signal; a later run erases them once they are finished.
  // In the loop the exchange comes before the ||, because the other order would skip it after the
  // first true and leave later flags set.
  auto [first, last] = running_.equal_range(operation.id);
  for (auto it = first; it != last; ++it) {
    (void)it->second.stop.send(true);
    // Taken, so that a second stop does not start the shell twice.
    ended_explorer = it->second.run->ended_explorer.exchange(false) || ended_explorer;
  }
  // The shell comes back only when this operation's run ended it, and only
  // once (another monitor's stop may have started it already).
  if (ended_explorer) {
    std::string shell_name = "explorer.exe";
    auto running = co_await lockdown_windows::process::is_process_running(std::move(shell_name));
    // A failed lookup counts as "not running", so in doubt the shell is started.
    ended_explorer = !running || !*running;
  }
  if (ended_explorer) {
    lockdown_windows::process::handle::StartProcessRequest request;
    request.program =
        platform::to_utf16(fmt::format("{}\\explorer.exe", platform::from_utf16_lossy(windows_directory())));
    // The shell belongs on the desktop of the user at the console, not in the session of this
    // process.
    request.use_console_session = true;
    request.creation_flags = platform::kCreateNoWindow | platform::kCreateUnicodeEnvironment;
    auto started = lockdown_windows::process::handle::start_process_as_console_user(std::move(request));
    // A failure here ends the stop before its Stopped notice is sent.
    if (!started) co_return fail(windows_error(started.error()));
  }
  auto answer = co_await send_stopped(operation);
  co_return notice_outcome(answer, kProcessMonitorTarget);
}

asio::awaitable<Result<std::optional<ApplicableOperation>>> ProcessMonitor::create_rollback_operation(
    const ApplicableOperation& operation, const DefinitionsByName& definitions) {
  const auto* reviver = find_definition_by_name(definitions, kReviverName);
  if (!reviver) co_return fail(LockdownCoreError::DefinitionByNameNotFound{std::string(kReviverName)});
  HV_CO_TRY(whitelist, read_whitelist(operation, definition_));
  auto snap = snapshot::new_process_snapshot(std::move(*whitelist));
  // The new snapshot has to be filled before processes can be collected from it.
  snap.refresh_snapshot();
  auto services = services_for_revival();
  auto states = snap.collect_revivable_processes(snap.exclude_app_parents(), windows_directory(), services);
  // The run ends the shell too; a stop starts it again, but after a crash
  // only this record does (the reviver skips it while a shell runs).
  std::string shell_name = "explorer.exe";
  auto shell_running = co_await lockdown_windows::process::is_process_running(std::move(shell_name));
  // Unlike in stop, a failed lookup adds nothing here.
  if (shell_running && *shell_running) {
    auto shell = platform::to_utf16(fmt::format("{}\\explorer.exe", platform::from_utf16_lossy(windows_directory())));
    states.push_back(ProcessState{.path = shell, .command_line = {shell}});
  }
  auto texts = encode_process_states(states);
  // The summary is built by hand behind this check, so that its cost arises only when trace
  // logging is on.
  if (logging::enabled(logging::Level::Trace, kProcessMonitorTarget)) {
    std::string summary;
    for (const auto& state : states) summary += (summary.empty() ? "" : "\n") + process_state_summary(state);
    logging::emit(logging::Level::Trace, kProcessMonitorTarget, fmt::format("process state to revive: {}", summary), {},
                  __FILE__, __LINE__);
  }
  // The definition is cloned because the map keeps its own. Operation 12 gets a rollback with the
  // id -12, even when the list of states is empty.
  OperationBuilder builder(clone_operation_definition(*reviver));
  builder.id = -operation.id;
  HV_CO_TRY(with_list, std::move(builder).string_array_parameter(0, std::move(texts)));
  HV_CO_TRY(built, std::move(*with_list).build());
  co_return std::optional<ApplicableOperation>(std::move(*built));
}

}  // namespace lockdown_core::handlers::windows
