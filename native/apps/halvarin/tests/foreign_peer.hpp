// Process checks under which every peer but this process is an unsigned
// program elsewhere, for tests of the clients' server checks.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>

#include "lockdown_ipc/codesign.hpp"
#include "platform/host_process_ids.hpp"

namespace peer_test {

inline lockdown_ipc::ProcessChecks unsigned_foreign_peers() {
  lockdown_ipc::ProcessChecks checks = lockdown_ipc::ProcessChecks::windows_layer();
  checks.current_process_id = [] { return platform::own_process_id(); };
  // A start time of its own keeps earlier runs out of the process's cache.
  const auto started = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  checks.process_start_time = [started](std::uint32_t) -> std::expected<std::uint64_t, lockdown_ipc::WindowsError> {
    return started;
  };
  checks.process_image_path =
      [](std::uint32_t) -> std::expected<std::optional<std::u16string>, lockdown_ipc::WindowsError> {
    return std::optional<std::u16string>(u"C:\\elsewhere\\server.exe");
  };
  checks.validate_process_signature = [](std::uint32_t) -> lockdown_windows::process::signing::CheckResult {
    return lockdown_ipc::SignatureVerdict::NotSigned(u"C:\\elsewhere\\server.exe");
  };
  return checks;
}

inline constexpr std::string_view kNotSignedRefusal =
    "Security violation: unverified IPC server process: process is not signed";

}  // namespace peer_test
