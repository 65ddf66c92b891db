// The process monitor's signature checks, on an operating-system thread of
// their own: requests come from the process snapshot, verdicts go back to
// the monitor loop, and a cache answers a process seen again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lockdown_windows/process/signing.hpp"
#include "lockdown_windows/process/snapshot.hpp"
#include "runtime/mpsc.hpp"

namespace lockdown_core::handlers::windows {

namespace signing = lockdown_windows::process::signing;
using lockdown_windows::process::snapshot::VerificationRequest;
using lockdown_windows::process::snapshot::VerificationSender;

inline constexpr std::size_t kVerificationResultCapacity = 64;

// One answered request. A check that could not be carried out comes back as
// its error: the thread goes on with the next request.
struct VerificationResult {
  std::uint64_t start_time = 0;
  std::uint32_t pid = 0;
  std::optional<std::u16string> path;  // the request's
  signing::CheckResult outcome;
};

using VerificationResultSender = runtime::mpsc::Sender<VerificationResult>;
using VerificationResultReceiver = runtime::mpsc::Receiver<VerificationResult>;
using VerificationRequestReceiver = runtime::mpsc::Receiver<VerificationRequest>;

// The check of one process (validate_process_signature unless a test gives
// its own).
using SignatureCheck = std::function<signing::CheckResult(std::uint32_t pid, std::optional<std::u16string> path,
                                                          const lockdown_windows::wmi::WmiConnection* wmi)>;

struct VerificationChannels {
  std::shared_ptr<VerificationSender> requests;
  VerificationResultReceiver results;
};

// Starts the thread (detached) with its two channels: requests unbounded,
// results bounded to 64. The thread ends when every request sender is gone
// or the result receiver is.
VerificationChannels spawn_verification_thread(SignatureCheck check = {});

// The thread's body: serves requests until one of its ends.
void run_verification_thread(VerificationRequestReceiver requests, VerificationResultSender results,
                             SignatureCheck check);

}  // namespace lockdown_core::handlers::windows
