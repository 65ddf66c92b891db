// Peer checks: whether the process at the other end of a pipe may talk to
// us. A pipe server checks every client it accepts (its own process passes,
// a process seen before passes from a cache, any other needs a valid code
// signature by an allowed signer); the client of a lockdown pipe checks the
// server the same way before it sends anything.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "lockdown_ipc/framing.hpp"
#include "lockdown_windows/error.hpp"
#include "lockdown_windows/process/signing.hpp"

namespace lockdown_ipc {

using lockdown_windows::WindowsError;
using lockdown_windows::WindowsResult;
using lockdown_windows::process::signing::SignatureVerdict;
using lockdown_windows::process::signing::ValidatedProcess;

struct CodesignConfig {
  // SHA-256 thumbprints (64 upper-case hex digits) of the signers that may
  // connect; empty: any valid signature.
  std::set<std::string> allowed_signer_fingerprints;
  bool verify_signature = true;
  // Whether a peer whose process id cannot be had is let in unchecked.
  bool allow_missing_pid = false;

  // The settings of every pipe of the system (settings.hpp).
  static CodesignConfig defaults();
};

// One remembered successful signature check.
struct ValidatedPeer {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_time;
  std::u16string path;
  bool operator==(const ValidatedPeer&) const = default;
};

// The verified peers of one server run (or of a process's clients): only
// grows; looked up by walking it.
class ValidationCache {
 public:
  // The path recorded for this pid and start time (absent times match each other).
  std::optional<std::u16string> find(std::uint32_t pid, std::optional<std::uint64_t> start_time) const;
  void insert(ValidatedPeer peer);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<ValidatedPeer> peers_;
};
using SharedValidationCache = std::shared_ptr<ValidationCache>;

// The process-control services the checks use: the Windows layer's, unless
// a test installs its own.
struct ProcessChecks {
  std::function<std::uint32_t()> current_process_id;
  std::function<WindowsResult<std::uint64_t>(std::uint32_t)> process_start_time;
  std::function<WindowsResult<std::optional<std::u16string>>(std::uint32_t)> process_image_path;
  std::function<lockdown_windows::process::signing::CheckResult(std::uint32_t)> validate_process_signature;

  static ProcessChecks windows_layer();
};
std::shared_ptr<const ProcessChecks> process_checks();
class ScopedProcessChecks {
 public:
  explicit ScopedProcessChecks(ProcessChecks checks);
  ~ScopedProcessChecks();
  ScopedProcessChecks(const ScopedProcessChecks&) = delete;
  ScopedProcessChecks& operator=(const ScopedProcessChecks&) = delete;

 private:
  std::shared_ptr<const ProcessChecks> previous_;
};

// True when one of the process's signers has a thumbprint in `allowed`
// (exact text comparison).
bool fingerprint_allowed(const ValidatedProcess& process, const std::set<std::string>& allowed);

// The SecurityViolation for a verdict: "process signature failed
// verification", "process is not signed" or "cannot access process"; logs
// one warning.
IpcError codesign_error_message(const SignatureVerdict& verdict);

struct VerifiedPath {
  std::u16string path;
};
struct VerificationSkipped {};
using VerifyOutcome = std::variant<VerifiedPath, VerificationSkipped>;

// The signature and signer test of one process. Blocking: it reads and
// hashes the image.
IpcResult<VerifyOutcome> verify_pid(const CodesignConfig& config, std::uint32_t pid);

// The whole check of one peer process (own process, cache, signature),
// with the blocking parts on the blocking pool. Refusals are
// SecurityViolation errors; nothing is logged about the refusal here.
asio::awaitable<IpcResult<void>> check_peer_process(const CodesignConfig& config, std::uint32_t pid,
                                                    SharedValidationCache cache);

// GetNamedPipeClientProcessId: none when the system knows no id (ERROR_NOT_FOUND),
// ProcessCheckFailed("failed to retrieve client process ID for named pipe")
// for any other failure, logged.
WindowsResult<std::optional<std::uint32_t>> pipe_client_process_id(platform::ServerPipe& pipe);

// The client side's check of the server of a lockdown pipe, before anything is
// sent: SecurityViolation "unverified IPC server process: ..." when refused.
asio::awaitable<IpcResult<void>> verify_pipe_server(platform::ClientPipe& pipe);
// The same check with the caller's signers (the server of a pipe outside the
// lockdown, such as the tool service's).
asio::awaitable<IpcResult<void>> verify_pipe_server(platform::ClientPipe& pipe, const CodesignConfig& config);

}  // namespace lockdown_ipc
