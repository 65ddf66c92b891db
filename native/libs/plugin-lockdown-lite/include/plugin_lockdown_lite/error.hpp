// The plugin's error and its display texts.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "lockdown_ipc/ipc_error.hpp"

namespace plugin_lockdown_lite {

// Pairs a kind with one alternative of a variant, so that a single error type can carry plain
// text, optional text, a pipe error or an event with its failure. The constructor is private, so
// other code builds errors through the named factories, and these fix which alternative goes with
// which kind. text() relies on that pairing when it picks the alternative by kind, so a new kind
// needs both a factory and a case there that reads the same alternative.
class LockdownLiteError {
 public:
  enum class Kind {
    Io,
    Ipc,
    Core,
    RecoveryLog,
    StartOperationFailed,
    StopOperationFailed,
    RollbackOperationsFailed,
    InvalidOperationId,
    OpenAccessibilitySettingsFailed,
    OpenAutomationSettingsFailed,
    UnavailableCommand,
    AppEmitFailed,
    WindowError,
    RunOnMainThreadFailed,
  };

  // Io, Core and RecoveryLog carry their error's own text.
  static LockdownLiteError Io(std::string text) { return {Kind::Io, std::move(text)}; }
  static LockdownLiteError Ipc(lockdown_ipc::IpcError e) { return {Kind::Ipc, std::move(e)}; }
  static LockdownLiteError Core(std::string text) { return {Kind::Core, std::move(text)}; }
  static LockdownLiteError RecoveryLog(std::string text) { return {Kind::RecoveryLog, std::move(text)}; }
  // The optional goes into the variant as it is, so a missing text stays distinct from an empty
  // one: text() shows nullopt as None and a present text inside Some(..).
  static LockdownLiteError StartOperationFailed(std::optional<std::string> t) {
    return {Kind::StartOperationFailed, std::move(t)};
  }
  static LockdownLiteError StopOperationFailed(std::optional<std::string> t) {
    return {Kind::StopOperationFailed, std::move(t)};
  }
  static LockdownLiteError RollbackOperationsFailed(std::optional<std::string> t) {
    return {Kind::RollbackOperationsFailed, std::move(t)};
  }
  // The monostate marks a kind whose text is fixed and needs no data.
  static LockdownLiteError InvalidOperationId() { return {Kind::InvalidOperationId, std::monostate{}}; }
  static LockdownLiteError OpenAccessibilitySettingsFailed(std::string t) {
    return {Kind::OpenAccessibilitySettingsFailed, std::move(t)};
  }
  static LockdownLiteError OpenAutomationSettingsFailed(std::string t) {
    return {Kind::OpenAutomationSettingsFailed, std::move(t)};
  }
  static LockdownLiteError UnavailableCommand(std::string command) {
    return {Kind::UnavailableCommand, std::move(command)};
  }
  static LockdownLiteError AppEmitFailed(std::string event, std::string error) {
    return {Kind::AppEmitFailed, EmitFailure{std::move(event), std::move(error)}};
  }
  static LockdownLiteError WindowError(std::string t) { return {Kind::WindowError, std::move(t)}; }
  static LockdownLiteError RunOnMainThreadFailed(std::string t) { return {Kind::RunOnMainThreadFailed, std::move(t)}; }

  Kind kind() const { return kind_; }
  // Null for an error that holds another alternative. The pointer leads into this object, so it
  // must not outlive the error or be kept across an assignment to it.
  const lockdown_ipc::IpcError* ipc() const { return std::get_if<lockdown_ipc::IpcError>(&payload_); }

  // The text the web application receives.
  std::string text() const;

 private:
  // Keeps the event name and the failure apart so that text() can quote each on its own.
  struct EmitFailure {
    std::string event;
    std::string error;
  };
  using Payload =
      std::variant<std::monostate, std::string, std::optional<std::string>, lockdown_ipc::IpcError, EmitFailure>;
  LockdownLiteError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

inline std::string display(const LockdownLiteError& e) { return e.text(); }

}  // namespace plugin_lockdown_lite
