// The judgement of a newly started process: kill it at once, or leave it to
// the signature verification.
#include "lockdown_windows/process/handle.hpp"
#include "lockdown_windows/process/integrity.hpp"
#include "lockdown_windows/process/snapshot.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "snapshot_names.hpp"

namespace lockdown_windows::process::snapshot {

namespace {

// Rounds down to whole seconds and clamps times before the epoch to 0: 12.9 s gives 12, and -0.5 s
// is floored to -1 and becomes 0. The result becomes part of process keys, which match only on an
// equal start time.
std::uint64_t seconds_of(UtcTime time) {
  auto s = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

// Looks each path up once and keeps the answer, including Unknown after a failed check, so a
// failure is not retried while the entry is cached.
IntegrityState ProcessSnapshot::integrity_of(const std::u16string& path) {
  if (auto cached = integrity_cache_.find(path); cached != integrity_cache_.end()) return cached->second;
  IntegrityState state = IntegrityState::Unknown;
  auto intact = signing::is_system_file_integrity_intact(path);
  if (!intact) {
    HV_ERROR(kTarget, "failed to check file integrity", {"err", display(intact.error())});
  } else if (const auto& known = *intact) {
    // The condition above tests whether there is a verdict at all, and this dereference reads it;
    // without a verdict the state stays Unknown.
    state = *known ? IntegrityState::Intact : IntegrityState::Compromised;
  }
  integrity_cache_.emplace(path, state);
  return state;
}

// Returns true when the caller should kill the process at once. The program's own processes are
// recorded and skip the verification; any other process that is not condemned here is handed to
// it.
bool ProcessSnapshot::check_started_process(const StartedProcess& started) {
  std::uint32_t pid = static_cast<std::uint32_t>(started.pid);
  std::uint64_t start = seconds_of(started.start_time);
  std::u16string executable = started.path ? *started.path : platform::to_utf16(started.name);
  if (!seen_executables_.contains(executable))
    HV_INFO(kTarget, "checking started process", {"pid", started.pid}, {"st", start}, {"parent_pid", started.parent},
            {"name", started.name}, {"path", path_text(started.path)});
  auto name = lower_name(platform::to_utf16(started.name));
  if (kOwnStartedNames.contains(name)) {
    own_processes_.insert({pid, start});
    return false;
  }
  // A return inside this lambda ends only the quick judgement, so a process let through here still
  // reaches the verification below.
  bool judged = [&] {
    if (started.pid == platform::processes()->current_process_id()) {
      HV_ERROR(kTarget, "started process has same PID as us??", {"process", started});
      return false;
    }
    if (kExemptNames.contains(name) || !started.path) return false;
    // Comes before the whitelist, so an entry there does not save a file found compromised.
    // Unknown does not condemn and falls through to the next tests.
    if (integrity_of(*started.path) == IntegrityState::Compromised) {
      HV_WARN(kTarget, "process has compromised integrity", {"path", path_text(started.path)});
      return true;
    }
    auto text = platform::from_utf16(*started.path);
    if (text && !text->empty() && whitelist_) {
      for (const auto& entry : *whitelist_)
        if (whitelist_entry_matches(entry, *started.path, *text)) return false;
    }
    if (started.owner_sid) {
      auto system = handle::is_system_account_sid(*started.owner_sid);
      if (system && *system) return false;
      if (!system)
        HV_ERROR(kTarget, "failed to parse SID", {"err", display(system.error())}, {"sid", *started.owner_sid});
    }
    // Reached when no earlier test decided. A missing user name condemns the process, "LOCAL
    // SERVICE" lets it through, and an ordinary user's name condemns it.
    if (!started.username) return true;
    return !kServiceAccountNames.contains(*started.username);
  }();
  if (judged) return true;
  if (verification_sender_ && !verification_sender_->send({pid, start, started.path}))
    HV_ERROR(kTarget, "verification thread channel closed", {"err", "sending on a closed channel"});
  return false;
}

}  // namespace lockdown_windows::process::snapshot
