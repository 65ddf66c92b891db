/*
 * Sorts the running processes into those to be ended and those to be left alone. refresh_snapshot
 * reads the process table afresh, classify puts each non-exempt process on kill_list_ and offers
 * exempt ones for verification, and keep_own_descendants then takes the program's own processes
 * and their children off the list again. The queries answer from the stored state, so they are as
 * old as the last refresh. Processes are tracked by pid and start time together.
 */
#include "lockdown_windows/process/snapshot.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "lockdown_windows/paths.hpp"
#include "lockdown_windows/process/handle.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"
#include "snapshot_names.hpp"

namespace lockdown_windows::process::snapshot {

namespace {

using platform::TableProcess;

// Empty both for a process without a path and for a path that is not valid UTF-16.
std::optional<std::string> exe_text(const TableProcess& p) {
  if (!p.exe) return std::nullopt;
  return platform::from_utf16(*p.exe);
}

}  // namespace

std::string debug_text(const ProcessKey& key) { return base::debug::tuple("ProcessKey", key.pid, key.start_time); }

std::string debug_text(ProcessKind kind) {
  switch (kind) {
    case ProcessKind::Halvarin: return "Halvarin";
    case ProcessKind::Whitelisted: return "Whitelisted";
    case ProcessKind::System: return "System";
    case ProcessKind::Restricted: return "Restricted";
  }
  return "Unknown";
}

std::string operation_requires_user_action_text(std::int64_t operation) {
  return fmt::format("Operation {} requires user action", operation);
}

std::string manual_process_killing_required_text(std::string_view processes) {
  return fmt::format("Manual process killing required for processes: {}", processes);
}

// The start time is part of the key because Windows reuses pids; a new process under an old pid
// gets a different key.
ProcessKey key_of(const TableProcess& p) { return {p.pid, p.start_time}; }

std::string describe(const TableProcess& p) {
  std::vector<std::string> names;
  for (const auto& entry : p.environment) {
    // The search starts at 1 because Windows keeps entries whose name itself begins with '=':
    // "=C:=C:\dir" gives "=C:". An entry without a further '=' is kept whole. Values are dropped.
    auto cut = entry.find(u'=', 1);
    names.push_back(platform::from_utf16_lossy(entry.substr(0, cut)));
  }
  std::vector<std::string> command;
  // No reserve: with one, clang-tidy-16's optional check took minutes on this unit.
  // NOLINTNEXTLINE(performance-inefficient-vector-operation)
  for (const auto& c : p.command_line) command.push_back(platform::from_utf16_lossy(c));
  auto lossy = [](const std::optional<std::u16string>& t) {
    return t ? std::optional(platform::from_utf16_lossy(*t)) : std::nullopt;
  };
  return base::debug::Record("Process")
      .field("pid", p.pid)
      .field("parent", p.parent)
      .field("name", platform::from_utf16_lossy(p.name))
      .field("exe", lossy(p.exe))
      .field("cmd", command)
      .field("environ", names)
      .field("cwd", lossy(p.working_dir))
      .field("has_user_id", p.user_sid.has_value())
      .field("start_time", p.start_time)
      .finish();
}

ProcessList ProcessList::read() {
  ProcessList out;
  auto listed = platform::process_table()->list_processes();
  // On failure the caller gets an empty list, which looks the same as a table with no processes.
  if (!listed) {
    HV_ERROR(kTarget, "failed to list processes", {"err", platform::display(listed.error())});
    return out;
  }
  for (auto& p : *listed) out.processes_.emplace(p.pid, std::move(p));
  return out;
}

// Updates known processes and drops ended ones, but adds none: a list of pids {4, 8} refreshed
// against {8, 12} becomes {8}. When listing fails, the old entries stay.
void ProcessList::refresh_in_place() {
  auto listed = platform::process_table()->list_processes();
  if (!listed) {
    HV_ERROR(kTarget, "failed to list processes", {"err", platform::display(listed.error())});
    return;
  }
  std::unordered_map<std::uint64_t, TableProcess> now;
  for (auto& p : *listed) now.emplace(p.pid, std::move(p));
  for (auto it = processes_.begin(); it != processes_.end();) {
    auto found = now.find(it->first);
    if (found == now.end()) {
      it = processes_.erase(it);
    } else {
      it->second = std::move(found->second);
      ++it;
    }
  }
}

// The pointer leads into the list itself, so it must not be kept across a refresh or an erase.
const TableProcess* ProcessList::find(std::uint64_t pid) const {
  auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : &it->second;
}

bool ProcessList::force_kill(const TableProcess& process) const {
  // Access denied is a failure here: the caller counts a process it could not
  // end as one that did not end.
  return platform::process_table()->kill_process(process.pid, process.start_time).has_value();
}

ProcessSnapshot new_process_snapshot(std::optional<Whitelist> whitelist) {
  ProcessSnapshot s;
  s.processes_ = ProcessList::read();
  if (auto users = platform::process_table()->list_users()) {
    for (auto& u : *users) s.users_.emplace(std::move(u.sid), platform::from_utf16_lossy(u.name));
  } else {
    // Not fatal: users_ stays empty, and is_exempt_process then finds no service account by name.
    HV_ERROR(kTarget, "failed to list users", {"err", platform::display(users.error())});
  }
  for (const auto* name : kSystemProcessNames) s.system_process_names_.insert(name);
  s.whitelist_ = std::move(whitelist);
  return s;
}

ProcessSnapshot ProcessSnapshot::with_verification_sender(std::shared_ptr<VerificationSender> sender) && {
  // Callable on an rvalue only: the snapshot's contents move into the returned one, and the old
  // object is not to be used further.
  ProcessSnapshot moved = std::move(*this);
  moved.verification_sender_ = std::move(sender);
  return moved;
}

bool ProcessSnapshot::is_whitelisted(const TableProcess& p) const {
  // Without an executable path the process name stands in for it. If the text does not convert or
  // is empty, no entry is tried.
  auto text = p.exe ? platform::from_utf16(*p.exe) : platform::from_utf16(p.name);
  if (!text || text->empty() || !whitelist_) return false;
  const std::u16string& as_path = p.exe ? *p.exe : p.name;
  for (const auto& entry : *whitelist_)
    if (whitelist_entry_matches(entry, as_path, *text)) return true;
  return false;
}

// The first rule that applies wins, and true means "do not end". Processes with no readable path
// or working directory are exempt as well, so only those with both can reach the kill list.
bool ProcessSnapshot::is_exempt_process(const TableProcess& p) const {
  if (p.pid == platform::processes()->current_process_id()) return true;
  if (kExemptNames.contains(lower_name(p.name))) return true;
  if (!p.exe) return true;
  if (is_whitelisted(p)) return true;
  if (!p.working_dir) return true;
  auto exe = exe_text(p);
  if (!exe || exe->empty()) return true;
  // A failed account check counts as "not system" and falls through to the comparison by user
  // name.
  if (auto system = handle::is_system_account_process(p.user_sid); system && *system) return true;
  if (!p.user_sid) return false;
  auto user = users_.find(*p.user_sid);
  return user != users_.end() && kServiceAccountNames.contains(user->second);
}

void ProcessSnapshot::refresh_snapshot() {
  processes_ = ProcessList::read();
  // own_processes_ is not cleared along with it: keys gathered in earlier refreshes still count.
  kill_list_.clear();
  if (const auto* self = processes_.find(platform::processes()->current_process_id()))
    own_processes_.insert(key_of(*self));
  HV_TRACE(kTarget, "populating processes...");
  const TableProcess* candidate = nullptr;
  bool channel_open = true;
  // The loop's body apart from the loop: clang-tidy-16's optional check
  // took minutes on the two in one function.
  auto look_at = [&](const TableProcess& p) {
    HV_DEBUG(kTarget, "checking process", {"pid", p.pid}, {"st", p.start_time}, {"parent_pid", p.parent},
             {"name", platform::from_utf16_lossy(p.name)}, {"path", path_text(p.exe)});
    auto name = lower_name(p.name);
    if (name == "halvarin.exe" || name == "lockdown.exe") {
      own_processes_.insert(key_of(p));
      const TableProcess* parent = p.parent && *p.parent != 0 ? processes_.find(*p.parent) : nullptr;
      // A parent must be older than its child. If the child started at 100 and the process now
      // holding the parent pid at 150, the pid was reused and that process is no candidate. With
      // no parent in the list, the remembered one is forgotten, so a later illegal parent is
      // reported again.
      if (!parent) illegal_parent_.reset();
      else if (parent->start_time < p.start_time) candidate = parent;
    } else if (name == "service.exe" || name == "halvarintoolboxservice.exe") {
      own_processes_.insert(key_of(p));
    }
    classify(p, channel_open);
  };
  // Not a structured binding: clang-tidy-16's optional check crashes on one.
  for (const auto& entry : processes_.all()) {
    // Pid 0 is the idle process, which cannot be ended.
    if (entry.first == 0) continue;
    look_at(entry.second);
    if (!channel_open) break;
  }
  // `candidate` points into processes_, which the loop leaves unchanged, so it is still valid
  // here.
  check_parent(candidate);
  HV_TRACE(kTarget, "filtering out halvarin processes...");
  keep_own_descendants();
}

void ProcessSnapshot::classify(const TableProcess& p, bool& channel_open) {
  if (!is_exempt_process(p)) {
    HV_DEBUG(kTarget, "process marked as to be killed");
    kill_list_.insert(key_of(p));
    return;
  }
  HV_TRACE(kTarget, "process skipped");
  if (!verification_sender_) return;
  HV_TRACE(kTarget, "sending verification request...");
  auto exe = exe_text(p);
  std::optional<std::u16string> path;
  // The path goes along only if it converts to non-empty text; otherwise the receiver gets a
  // request with pid and start time but no path.
  if (exe && !exe->empty()) path = p.exe;
  if (!send_verification({p.pid, p.start_time, path})) {
    channel_open = false;
    return;
  }
  HV_TRACE(kTarget, "request sent!");
}

bool ProcessSnapshot::send_verification(VerificationRequest request) const {
  // Needs a sender to be set; classify returns before this call when there is none.
  if (verification_sender_->send(std::move(request))) return true;
  HV_ERROR(kTarget, "verification thread channel closed", {"err", "sending on a closed channel"});
  return false;
}

void ProcessSnapshot::check_parent(const TableProcess* candidate) {
  if (!candidate) {
    HV_DEBUG(kTarget, "cannot find halvarin parent");
    return;
  }
  if (kLegalDesktopParents.contains(lower_name(candidate->name))) return;
  auto key = key_of(*candidate);
  // Already reported: the message appears once per parent, not at each refresh.
  if (illegal_parent_ == key) return;
  HV_INFO(kTarget, "halvarin has a new illegal parent!", {"pid", candidate->pid}, {"pst", candidate->start_time},
          {"name", platform::from_utf16_lossy(candidate->name)}, {"path", path_text(candidate->exe)});
  illegal_parent_ = key;
}

void ProcessSnapshot::keep_own_descendants() {
  HV_TRACE(kTarget, "removing halvarin processes and children from kill list");
  // The children of `k` on the kill list: a loop of its own, as clang-tidy-16's
  // optional check took minutes on the two loops in one function.
  auto children_to_keep = [this](const ProcessKey& k) {
    std::vector<ProcessKey> children;
    for (const auto& entry : processes_.all()) {
      const TableProcess& p = entry.second;
      if (!p.parent || *p.parent != k.pid || !kill_list_.contains(key_of(p))) continue;
      children.push_back(key_of(p));
    }
    return children;
  };
  std::vector<ProcessKey> work(own_processes_.begin(), own_processes_.end());
  // Works down the tree: if A is ours, its listed child B is queued, taken off the list when its
  // turn comes, and then B's own children are looked up. Only children on the kill list are
  // followed, so the walk ends once no listed descendants are left.
  while (!work.empty()) {
    ProcessKey k = work.back();
    work.pop_back();
    HV_TRACE(kTarget, "checking...", {"current_pid", k.pid}, {"st", k.start_time});
    kill_list_.erase(k);
    for (const auto& child : children_to_keep(k)) {
      work.push_back(child);
      own_processes_.insert(child);
    }
  }
}

std::optional<ProcessKind> ProcessSnapshot::process_status(std::uint32_t pid) const {
  const auto* p = processes_.find(pid);
  if (!p) return std::nullopt;
  auto key = key_of(*p);
  if (own_processes_.contains(key)) return ProcessKind::Halvarin;
  if (kill_list_.contains(key)) return ProcessKind::Restricted;
  // Must come before the exempt test, which is also true for whitelisted processes and would
  // report them as System.
  if (is_whitelisted(*p)) return ProcessKind::Whitelisted;
  if (is_exempt_process(*p)) return ProcessKind::System;
  // Reached by a non-exempt process that is not on the kill list, as before the first
  // refresh_snapshot, when the processes are read but not yet sorted.
  HV_DEBUG(kTarget, "unknown process", {"pid", pid});
  return std::nullopt;
}

const TableProcess* ProcessSnapshot::illegal_parent_process() const {
  if (!illegal_parent_) return nullptr;
  const auto* p = processes_.find(illegal_parent_->pid);
  // The pid alone is not enough: comparing the whole key gives null when another process has since
  // taken over the pid.
  return p && key_of(*p) == *illegal_parent_ ? p : nullptr;
}

}  // namespace lockdown_windows::process::snapshot
