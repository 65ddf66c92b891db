// Peer checks: signatures, signers, the cache of verified processes.
#include "lockdown_ipc/codesign.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/co_try.hpp"
#include "lockdown_ipc/settings.hpp"
#include "lockdown_windows/process/info.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"
#include "runtime/task.hpp"

namespace lockdown_ipc {

namespace {

constexpr const char* kCodesignTarget = "lockdown_ipc::codesign";
constexpr const char* kCodesignServerTarget = "lockdown_ipc::server";
constexpr const char* kCodesignClientTarget = "lockdown_ipc::client";

namespace signing = lockdown_windows::process::signing;

std::mutex& checks_mutex() {
  static std::mutex m;
  return m;
}

// Null until the first process_checks() call or a ScopedProcessChecks fills it. The caller holds
// checks_mutex().
std::shared_ptr<const ProcessChecks>& installed_checks() {
  static std::shared_ptr<const ProcessChecks> checks;
  return checks;
}

// For log text only: the conversion loses what is not valid UTF-16, so paths are compared in their
// original form.
std::string utf8(const std::u16string& s) { return platform::from_utf16_lossy(s); }

// Paths compared component by component, letter case included.
std::vector<std::u16string_view> components(std::u16string_view p) {
  std::vector<std::u16string_view> out;
  std::size_t start = 0;
  // Runs one step past the last character, so that the last component is closed like one before a
  // separator. `C:\a\\b` gives `C:`, `a` and `b`: at the second of the two adjoining separators i
  // equals start, and the empty piece is skipped.
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == u'\\' || p[i] == u'/') {
      if (i > start) out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool same_path(std::u16string_view a, std::u16string_view b) { return components(a) == components(b); }

IpcResult<VerifyOutcome> verify_pid_inner(const CodesignConfig& config, std::uint32_t pid) {
  if (!config.verify_signature) return VerificationSkipped{};
  HV_DEBUG(kCodesignTarget, "Verifying code signature", {"pid", pid});
  auto checks = process_checks();
  auto result = checks->validate_process_signature(pid);
  // There are two ways to fail: an error from the check itself, or, further down, a
  // SignatureVerdict about the process. Both become a SecurityViolation.
  if (!result) {
    auto text = display(result.error());
    HV_ERROR(kCodesignTarget, "failed to validate process signature", {"err", text}, {"pid", pid});
    return ipc_fail(IpcError::SecurityViolation(text));
  }
  if (const auto* verdict = std::get_if<SignatureVerdict>(&*result)) {
    HV_WARN(kCodesignTarget, "process verification failed", {"pid", pid}, {"err", signing::display(*verdict)});
    return ipc_fail(codesign_error_message(*verdict));
  }
  const auto& validated = std::get<ValidatedProcess>(*result);
  // The Windows layer passes a file with no signature anywhere as validated
  // with no signers; that is an unsigned program, whatever the allowed list.
  if (validated.signer_certificates.empty()) {
    auto verdict = SignatureVerdict::NotSigned(validated.path);
    HV_WARN(kCodesignTarget, "process verification failed", {"pid", pid}, {"err", signing::display(verdict)});
    return ipc_fail(codesign_error_message(verdict));
  }
  // An empty allowed list admits any signer, which is why the test for no signers at all has to
  // come first.
  if (config.allowed_signer_fingerprints.empty() || fingerprint_allowed(validated, config.allowed_signer_fingerprints))
    return VerifiedPath{validated.path};
  HV_WARN(kCodesignTarget, "process signature fingerprint didn't match any of the allowed ones", {"pid", pid},
          {"path", utf8(validated.path)},
          logging::Field("fingerprints", signing::debug_text(validated.signer_certificates), true));
  return ipc_fail(IpcError::SecurityViolation("process signature fingerprint not allowed"));
}

}  // namespace

CodesignConfig CodesignConfig::defaults() {
  // Filled by position: the two bools are verify_signature and allow_missing_pid, and swapping
  // them would still compile.
  return {settings::allowed_signer_fingerprints(), true, settings::kAllowMissingPid};
}

// Windows reuses process ids, so an id counts only together with its start time. An unknown start
// time matches only an entry that was stored without one.
std::optional<std::u16string> ValidationCache::find(std::uint32_t pid, std::optional<std::uint64_t> start_time) const {
  std::shared_lock lock(mutex_);
  for (const auto& p : peers_)
    if (p.pid == pid && p.start_time == start_time) return p.path;
  return std::nullopt;
}

void ValidationCache::insert(ValidatedPeer peer) {
  std::unique_lock lock(mutex_);
  // Two connections of one process may be checked at the same time; the second to finish adds
  // nothing.
  for (const auto& p : peers_)
    if (p == peer) return;
  peers_.push_back(std::move(peer));
}

std::size_t ValidationCache::size() const {
  std::shared_lock lock(mutex_);
  return peers_.size();
}

ProcessChecks ProcessChecks::windows_layer() {
  return {
      [] { return static_cast<std::uint32_t>(platform::processes()->current_process_id()); },
      [](std::uint32_t pid) { return lockdown_windows::process::process_start_time(pid); },
      [](std::uint32_t pid) { return lockdown_windows::process::process_image_path(pid); },
      [](std::uint32_t pid) { return signing::validate_process_signature(pid, std::nullopt); },
  };
}

// Installs the Windows layer on first use. Callers get their own shared pointer, so a swap by
// ScopedProcessChecks does not destroy checks that are still running.
std::shared_ptr<const ProcessChecks> process_checks() {
  std::lock_guard lock(checks_mutex());
  auto& checks = installed_checks();
  if (!checks) checks = std::make_shared<const ProcessChecks>(ProcessChecks::windows_layer());
  return checks;
}

ScopedProcessChecks::ScopedProcessChecks(ProcessChecks checks) {
  auto made = std::make_shared<const ProcessChecks>(std::move(checks));
  std::lock_guard lock(checks_mutex());
  previous_ = std::exchange(installed_checks(), std::move(made));
}

// Nested overrides must end in the reverse order of their making, or the wrong set is put back. If
// nothing was installed before, null is restored and process_checks() makes the Windows layer
// again.
ScopedProcessChecks::~ScopedProcessChecks() {
  std::lock_guard lock(checks_mutex());
  installed_checks() = std::move(previous_);
}

// One matching signer is enough. The certificate's SHA-256 thumbprint is compared as text, not the
// map's key, so the allowed entries must be spelt the same way.
bool fingerprint_allowed(const ValidatedProcess& process, const std::set<std::string>& allowed) {
  for (const auto& [thumbprint, certificate] : process.signer_certificates)
    if (allowed.contains(certificate.sha256_thumbprint)) return true;
  return false;
}

IpcError codesign_error_message(const SignatureVerdict& verdict) {
  switch (verdict.kind()) {
    case SignatureVerdict::Kind::Invalid:
      HV_WARN(kCodesignTarget, "process signature failed verification", {"path", utf8(verdict.path())});
      return IpcError::SecurityViolation("process signature failed verification");
    case SignatureVerdict::Kind::NotSigned:
      HV_WARN(kCodesignTarget, "process is not signed", {"path", utf8(verdict.path())});
      return IpcError::SecurityViolation("process is not signed");
    // Leaves the switch for the refusal below, which also catches a value outside the enum: every
    // path returns a SecurityViolation.
    case SignatureVerdict::Kind::Inaccessible: break;
  }
  HV_WARN(kCodesignTarget, "cannot access process");
  return IpcError::SecurityViolation("cannot access process");
}

// Blocks while the signature is checked; coroutines reach it through spawn_blocking, as
// check_peer_process does.
IpcResult<VerifyOutcome> verify_pid(const CodesignConfig& config, std::uint32_t pid) {
  logging::Span span(logging::Level::Info, kCodesignTarget, "verify_pid", {{"pid", pid}});
  auto entered = span.enter();
  auto result = verify_pid_inner(config, pid);
  if (!result) HV_ERROR(kCodesignTarget, "verify_pid failed", {"error", result.error().text()});
  return result;
}

asio::awaitable<IpcResult<void>> check_peer_process(const CodesignConfig& config, std::uint32_t pid,
                                                    SharedValidationCache cache) {
  auto checks = process_checks();
  // Both ends are in this process, so there is nobody else to check.
  if (pid == checks->current_process_id()) co_return IpcResult<void>{};
  // Each job is named before its co_await: g++ 12 destroys a temporary
  // argument of a co_await expression twice.
  auto start_job = [checks, pid] { return checks->process_start_time(pid); };
  auto start = co_await runtime::spawn_blocking(std::move(start_job));
  std::optional<std::uint64_t> start_time;
  // A missing start time is no refusal: the check goes on with none, which the cache treats as a
  // value of its own.
  if (start) start_time = *start;
  else
    HV_ERROR(kCodesignServerTarget, "failed to get start time of process", {"err", display(start.error())},
             {"pid", pid});

  if (auto recorded = cache->find(pid, start_time)) {
    auto path_job = [checks, pid] { return checks->process_image_path(pid); };
    auto now = co_await runtime::spawn_blocking(std::move(path_job));
    const auto* image = now ? &*now : nullptr;
    // The cached answer holds only while the process still has the recorded image path. A failed
    // or empty lookup, or another path, falls through to the full signature check.
    if (image && *image && same_path(**image, *recorded)) {
      HV_TRACE(kCodesignServerTarget, "IPC server validation cache hit", {"pid", pid}, {"path", utf8(*recorded)});
      co_return IpcResult<void>{};
    }
  }
  auto verify_job = [config, pid] { return verify_pid(config, pid); };
  // A refusal returns here uncached, so the same process is checked in full when it connects
  // again.
  HV_CO_TRY(verified, co_await runtime::spawn_blocking(std::move(verify_job)));
  if (const auto* path = std::get_if<VerifiedPath>(&*verified)) {
    HV_DEBUG(kCodesignServerTarget, "process signature verified", {"pid", pid}, {"path", utf8(path->path)});
    cache->insert({pid, start_time, path->path});
  } else {
    // Not recorded: an entry would let the process pass later as if its signature had been
    // checked.
    HV_TRACE(kCodesignServerTarget, "process verification skipped", {"pid", pid});
  }
  co_return IpcResult<void>{};
}

WindowsResult<std::optional<std::uint32_t>> pipe_client_process_id(platform::ServerPipe& pipe) {
  auto pid = pipe.client_process_id();
  if (pid) return std::optional<std::uint32_t>(*pid);
  // Not found means that the pipe cannot tell its client and gives an empty optional; other
  // failures are errors, so the caller can treat the two differently.
  if (pid.error().is_win32(platform::kErrorNotFound)) return std::optional<std::uint32_t>();
  HV_ERROR("lockdown_windows::process", "failed to retrieve client process ID for named pipe",
           {"err", display(pid.error())});
  return std::unexpected(WindowsError::ProcessCheckFailed("failed to retrieve client process ID for named pipe"));
}

asio::awaitable<IpcResult<void>> verify_pipe_server(platform::ClientPipe& pipe) {
  static const CodesignConfig config = CodesignConfig::defaults();
  co_return co_await verify_pipe_server(pipe, config);
}

asio::awaitable<IpcResult<void>> verify_pipe_server(platform::ClientPipe& pipe, const CodesignConfig& config) {
  // One cache per signer set: a server let in under one set is not taken
  // for one let in under another.
  // Both live until the process ends.
  static auto* caches_lock = new std::mutex();
  static auto* caches = new std::map<std::set<std::string>, SharedValidationCache>();
  SharedValidationCache cache;
  {
    // Held just to find or make the cache and let go before the co_await below, which works on the
    // local pointer.
    std::lock_guard guard(*caches_lock);
    auto& slot = (*caches)[config.allowed_signer_fingerprints];
    if (!slot) slot = std::make_shared<ValidationCache>();
    cache = slot;
  }
  auto refuse = [](std::string reason) -> IpcResult<void> {
    HV_ERROR(kCodesignClientTarget, "unverified IPC server process", {"err", reason});
    return ipc_fail(IpcError::SecurityViolation("unverified IPC server process: " + reason));
  };
  auto pid = pipe.server_process_id();
  if (!pid) {
    // The defaults leave this off, so a server without a process id is refused.
    if (config.allow_missing_pid) co_return IpcResult<void>{};
    co_return refuse("Failed to get server process ID and code signing requires it");
  }
  auto checked = co_await check_peer_process(config, *pid, cache);
  if (!checked) {
    // The refusal is a security violation itself: its reason goes in
    // without the prefix it would repeat.
    const auto& error = checked.error().current();
    // `process is not signed` thus becomes `unverified IPC server process: process is not signed`.
    // An error of another kind goes in with its whole text.
    const auto* reason = error.kind() == IpcError::Kind::SecurityViolation ? error.message() : nullptr;
    co_return refuse(reason ? *reason : checked.error().text());
  }
  co_return IpcResult<void>{};
}

}  // namespace lockdown_ipc
