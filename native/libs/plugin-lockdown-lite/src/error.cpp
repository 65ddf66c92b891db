/*
 * Turns an error into the one string shown for it, by switching on its kind and reading the
 * payload alternative that the matching factory stored. Kinds with plain or optional text mostly
 * put a fixed prefix before it, while a pipe error is left to its own display function.
 */
#include "plugin_lockdown_lite/error.hpp"

#include "base/debug_text.hpp"

namespace plugin_lockdown_lite {
namespace {

std::string optional_debug(const std::optional<std::string>& t) {
  return t ? "Some(" + base::debug::quoted(*t) + ")" : std::string("None");
}

}  // namespace

std::string LockdownLiteError::text() const {
  // std::get throws when the variant holds another alternative, so both helpers may be called only
  // for kinds whose factory stores that type. As lambdas they read the payload only in the case
  // that needs it.
  auto plain = [this] { return std::get<std::string>(payload_); };
  auto optional = [this] { return optional_debug(std::get<std::optional<std::string>>(payload_)); };
  switch (kind_) {
    case Kind::Io:
    case Kind::Core: return plain();
    case Kind::Ipc: return lockdown_ipc::display(std::get<lockdown_ipc::IpcError>(payload_));
    case Kind::RecoveryLog: return "recovery log operation failed: " + plain();
    case Kind::StartOperationFailed: return "failed to start operation: " + optional();
    case Kind::StopOperationFailed: return "failed to stop operation: " + optional();
    case Kind::RollbackOperationsFailed: return "failed to rollback operations: " + optional();
    case Kind::InvalidOperationId: return "failed to find operation with given ID";
    case Kind::OpenAccessibilitySettingsFailed: return "failed to open Accessibility settings on macOS: " + plain();
    case Kind::OpenAutomationSettingsFailed: return "failed to open Automation settings on macOS: " + plain();
    case Kind::UnavailableCommand: return "Unavailable command: " + plain();
    case Kind::AppEmitFailed: {
      const auto& f = std::get<EmitFailure>(payload_);
      return "failed to emit " + base::debug::quoted(f.event) + ": " + base::debug::quoted(f.error);
    }
    case Kind::WindowError: return "window management of the desktop shell failed: " + plain();
    case Kind::RunOnMainThreadFailed: return "failed to run on main thread on macOS: " + plain();
  }
  // Every enumerator returns above, so this serves only a value outside the enum.
  return {};
}

}  // namespace plugin_lockdown_lite
