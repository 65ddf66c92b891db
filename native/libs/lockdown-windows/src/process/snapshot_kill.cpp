// The kill roots, the initial tree kill and the monitor's termination pass.
#include <fmt/format.h>

#include "lockdown_windows/process/snapshot.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "snapshot_names.hpp"

namespace lockdown_windows::process::snapshot {

namespace {

using platform::TableProcess;
using namespace std::chrono_literals;

constexpr auto kTerminateWait = 500ms;

// Events whose message names a process ("possibly killed process: {}").
void log_named(logging::Level level, std::string_view format, const TableProcess& p) {
  // Checked first so that a disabled level costs no name conversion or formatting.
  if (!logging::enabled(level, kTarget)) return;
  auto message = fmt::format(fmt::runtime(format), platform::from_utf16_lossy(p.name));
  logging::emit(level, kTarget, message, {}, __FILE__, __LINE__);
}

// The executable a pass names a process by: its path, else its image name.
std::u16string executable_of(const TableProcess& p) { return p.exe ? *p.exe : p.name; }

// The start time's field name is a parameter because the two passes of terminate_all log it
// differently, as "st" and as "start_time".
logging::Span pass_span(std::string_view name, std::string_view start_field, const ProcessKey& key,
                        const TableProcess& p) {
  return logging::Span(logging::Level::Info, kTarget, name,
                       {{"pid", key.pid},
                        {start_field, key.start_time},
                        {"parent_pid", p.parent},
                        {"name", platform::from_utf16_lossy(p.name)},
                        {"path", path_text(p.exe)}});
}

}  // namespace

// Starts from the whole kill list and, for each listed process whose parent is listed too, erases
// one of the two. Normally the child goes, since killing the parent's tree takes it along; a
// protected parent goes instead, which leaves the child as a root of its own. With A, its child B
// and B's child C listed, only A remains; if A is explorer.exe, A and C are erased and B remains.
KeySet ProcessSnapshot::exclude_app_parents() const {
  KeySet roots = kill_list_;
  KeySet own_parents;
  for (const auto& key : own_processes_) {
    const auto* own = processes_.find(key.pid);
    // A PID whose start time has changed belongs to another process, whose parent must not gain
    // protection from this entry.
    if (!own || own->start_time != key.start_time || !own->parent) continue;
    if (const auto* parent = processes_.find(*own->parent)) own_parents.insert(key_of(*parent));
  }
  // Not a structured binding: clang-tidy-16's optional check crashes on one.
  for (const auto& entry : processes_.all()) {
    const auto& x = entry.second;
    // Both membership tests read kill_list_ and not the shrinking roots, so the result does not
    // depend on the order in which the processes are visited.
    if (!kill_list_.contains(key_of(x)) || !x.parent || *x.parent == 0) continue;
    const auto* parent = processes_.find(*x.parent);
    if (!parent || !kill_list_.contains(key_of(*parent))) continue;
    auto parent_key = key_of(*parent);
    auto parent_name = platform::from_utf16_lossy(parent->name);
    if (system_process_names_.contains(parent_name)) {
      roots.erase(parent_key);
    } else if (illegal_parent_ == parent_key) {
      HV_DEBUG(kTarget, "not killing halvarin parent", {"name", parent_name});
      roots.erase(parent_key);
    } else if (own_parents.contains(parent_key)) {
      HV_DEBUG(kTarget, "not killing halvarin process parent", {"name", parent_name});
      roots.erase(parent_key);
    } else {
      roots.erase(key_of(x));
    }
  }
  return roots;
}

// Walks upward from each start and answers true as soon as root turns up, the start itself
// included. With 900 as a start, 500 its parent and 120 the parent of 500, each of the three PIDs
// gives true, because killing its tree would reach 900.
bool ProcessSnapshot::holds_desktop_program(std::uint32_t root) const {
  // The ancestors of this process and of the program's own processes; parent
  // links are followed without start times, so that a doubtful link protects.
  std::vector<std::uint64_t> starts{platform::processes()->current_process_id()};
  for (const auto& key : own_processes_) {
    const auto* own = processes_.find(key.pid);
    if (own && own->start_time == key.start_time) starts.push_back(key.pid);
  }
  for (auto pid : starts) {
    std::set<std::uint64_t> visited;
    // Parent links can form a loop once PIDs are reused, so the walk ends at the first PID it
    // meets twice.
    while (visited.insert(pid).second) {
      if (pid == root) return true;
      const auto* p = processes_.find(pid);
      if (!p || !p->parent || *p->parent == 0) break;
      pid = *p->parent;
    }
  }
  return false;
}

// Kills each root left by exclude_app_parents together with its descendants. Failures are only
// logged and the next root is still tried, so the caller learns nothing about them; terminate_all
// is the pass that reports survivors.
asio::awaitable<void> ProcessSnapshot::kill_process_trees() {
  for (const auto& key : exclude_app_parents()) {
    const auto* p = processes_.find(key.pid);
    if (!p) continue;
    if (p->start_time != key.start_time) {
      HV_DEBUG(kTarget, "start time differs, process PID was reused", {"new_start_time", p->start_time});
      continue;
    }
    // A tree kill reaches the descendants as well, so a listed root is refused when this process
    // or one of the program's own lies beneath it.
    if (holds_desktop_program(key.pid)) {
      HV_WARN(kTarget, "not killing process tree that holds halvarin", {"pid", key.pid});
      continue;
    }
    HV_INFO(kTarget, "attempting to kill process tree", {"pid", key.pid}, {"st", key.start_time},
            {"parent_pid", p->parent}, {"path", platform::from_utf16_lossy(executable_of(*p))});
    std::uint32_t root = key.pid;
    auto kill_tree = [root] { return platform::process_table()->kill_process_tree(root); };
    auto outcomes = co_await runtime::spawn_blocking(std::move(kill_tree));
    if (!outcomes) {
      HV_WARN(kTarget, "failed to kill process tree", {"err", platform::display(outcomes.error())}, {"pid", root});
      continue;
    }
    HV_DEBUG(kTarget, "process tree killed", {"pid", root});
    for (const auto& o : *outcomes) {
      if (o.killed)
        HV_INFO(kTarget, "process killed", {"pid", o.pid}, {"parent_pid", o.parent_pid},
                {"name", platform::from_utf16_lossy(o.name)});
      else
        HV_WARN(kTarget, "process maybe already killed?", {"pid", o.pid},
                {"err", o.error ? platform::display(*o.error) : std::string()});
    }
  }
}

// Sends a kill to the listed processes, waits, refreshes the table, kills again what still runs,
// then waits and refreshes once more to name the survivors. The two waits of 500 ms make a full
// run last at least a second; it ends after the first wait when nothing is left to check.
asio::awaitable<WindowsResult<void>> ProcessSnapshot::terminate_all() {
  KeySet to_check;
  for (const auto& key : kill_list_) {
    const auto* p = processes_.find(key.pid);
    if (!p) continue;
    // This decides only about the span and some of the log lines, which keeps repeated passes
    // quiet; the kill is sent either way.
    bool seen = seen_executables_.contains(executable_of(*p));
    logging::Span span = seen ? logging::Span() : pass_span("terminate_all - first iteration", "st", key, *p);
    auto entered = span.enter();
    if (p->start_time != key.start_time) {
      HV_DEBUG(kTarget, "start time differs, process PID was reused", {"new_start_time", p->start_time});
      continue;
    }
    bool killed = processes_.force_kill(*p);
    if (!seen) {
      if (killed) log_named(logging::Level::Info, "possibly killed process: {}", *p);
      else log_named(logging::Level::Warn, "failed to send kill signal: {}", *p);
    }
    // Added even when force_kill failed, so that the process gets its second attempt after the
    // wait.
    to_check.insert(key);
  }
  HV_DEBUG(kTarget, "processes to check state of", {"count", to_check.size()});
  co_await runtime::sleep(kTerminateWait);
  processes_.refresh_in_place();
  // Iterates over a copy because the loop body erases from to_check.
  for (const auto& key : KeySet(to_check)) {
    const auto* p = processes_.find(key.pid);
    if (!p) {
      HV_DEBUG(kTarget, "process not found, has probably died", {"pid", key.pid});
      to_check.erase(key);
      continue;
    }
    bool seen = seen_executables_.contains(executable_of(*p));
    logging::Span span = seen ? logging::Span() : pass_span("terminate_all - second iteration", "start_time", key, *p);
    auto entered = span.enter();
    if (p->start_time != key.start_time) {
      HV_WARN(kTarget, "process has same PID as one killed, but different start time.",
              {"name", platform::from_utf16_lossy(p->name)});
      to_check.erase(key);
      continue;
    }
    if (!seen) log_named(logging::Level::Warn, "process is still alive, attempting to kill it again: {}", *p);
    // A process that cannot be signalled the second time is dropped here and so does not count as
    // a survivor; the final error names those that took the signal and still run.
    if (!processes_.force_kill(*p)) {
      if (!seen)
        log_named(logging::Level::Warn, "failed to send kill signal to process, assuming it is benign: {}", *p);
      to_check.erase(key);
    }
  }
  if (to_check.empty()) co_return WindowsResult<void>{};
  co_await runtime::sleep(kTerminateWait);
  processes_.refresh_in_place();
  std::string survivors;
  for (const auto& key : to_check) {
    const auto* p = processes_.find(key.pid);
    // A missing PID, or one with a new start time, means that the process from the kill list has
    // ended.
    if (!p || p->start_time != key.start_time) continue;
    if (!survivors.empty()) survivors += '\n';
    survivors += platform::from_utf16_lossy(p->name);
  }
  if (survivors.empty()) co_return WindowsResult<void>{};
  if (logging::enabled(logging::Level::Error, kTarget))
    logging::emit(logging::Level::Error, kTarget, fmt::format("failed to kill all processes: {}", survivors), {},
                  __FILE__, __LINE__);
  co_return std::unexpected(WindowsError::ProcessesTerminateFailed(survivors));
}

}  // namespace lockdown_windows::process::snapshot
