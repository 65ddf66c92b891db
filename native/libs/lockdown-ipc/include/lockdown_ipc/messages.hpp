// The vocabulary of the lockdown pipes: IpcRequest with its nine variants,
// IpcResponse, and the payloads UpdateFromClient, SessionInfo,
// ExecutionResult, OperationStatus, ActionRequiredKind and Region, with their
// compact JSON forms (snake_case keys, externally tagged enumerations).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lockdown_ipc/installer.hpp"
#include "protocol_client/lockdown_lifecycle.hpp"
#include "protocol_client/timestamp.hpp"
#include "strict_json/reader.hpp"

namespace lockdown_ipc {

using protocol::lockdown::lifecycle::v1::ApplicableOperation;

// The exam server's region, as the lockdown messages carry it.
enum class Region { EU, US, Staging, Dev };
std::string_view region_name(Region r);

// Also serves as the SessionChanged alternative of UpdateFromClient, so a field added here changes
// that message too. The ids start at 0, so an id left unset cannot be told from a real 0.
struct SessionInfo {
  std::int64_t organization_id = 0;
  std::int64_t user_id = 0;
  std::int64_t exam_id = 0;
  bool is_proctored = false;
  bool operator==(const SessionInfo&) const = default;
};

struct UpdateFromClient {
  struct ClientStarted {
    std::string client_session_id;
    bool operator==(const ClientStarted&) const = default;
  };
  struct RegionChanged {
    // No default member value: a plain local RegionChanged leaves this indeterminate, so build it
    // with braces and a region.
    Region new_region;
    bool operator==(const RegionChanged&) const = default;
  };
  using SessionChanged = SessionInfo;
  // SessionChanged is only an alias, so std::get_if<SessionInfo> finds that alternative. A
  // default-constructed update holds ClientStarted with an empty session id, not an empty state.
  std::variant<ClientStarted, RegionChanged, SessionChanged> value;
  bool operator==(const UpdateFromClient&) const = default;
};

struct ActionRequiredKind {
  struct OperationRequiresUserAction {
    std::int64_t value;
    bool operator==(const OperationRequiresUserAction&) const = default;
  };
  struct ManualProcessKillingRequired {
    std::string value;
    bool operator==(const ManualProcessKillingRequired&) const = default;
  };
  // Both alternatives name their member `value`, but one is an integer and the other a text, so
  // test which one is held before reading it. By default it is OperationRequiresUserAction with 0.
  std::variant<OperationRequiresUserAction, ManualProcessKillingRequired> value;
  bool operator==(const ActionRequiredKind&) const = default;
};

struct OperationStatus {
  struct Started {
    bool operator==(const Started&) const = default;
  };
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct ActionRequired {
    ActionRequiredKind kind;
    bool operator==(const ActionRequired&) const = default;
  };
  // Started comes first and is therefore the default: an ExecutionResult whose status was never
  // set reads as a started operation.
  std::variant<Started, Stopped, Error, ActionRequired> value;
  bool operator==(const OperationStatus&) const = default;
};

struct ExecutionResult {
  std::int64_t operation_id = 0;
  std::string operation_name;
  OperationStatus status;
  // UTC, to the nanosecond.
  std::optional<protocol::Timestamp> executed_at;
  // The time takes part in the comparison, so two reports of the same operation and status made at
  // different moments are unequal.
  bool operator==(const ExecutionResult&) const = default;
};

// One request as a kind plus its payload. The constructor is private, so the factories below are
// what pairs the two correctly. send_request takes it by const reference, so the same object can
// be sent again after a reconnect.
class IpcRequest {
 public:
  // The order must match kIpcRequestKindNames: Notify is 6 and Abort is 8 in both. A new kind
  // needs its name at the same position there.
  enum class Kind {
    Ping,
    LockdownStarting,
    UpdateFromClient,
    RunOperation,
    StopOperation,
    RollbackOperations,
    Notify,
    InstallerRequest,
    Abort,
  };

  // With a monostate payload, every pointer accessor below returns null, so the kind alone
  // identifies the request.
  static IpcRequest ping() { return IpcRequest(Kind::Ping, std::monostate{}); }
  static IpcRequest lockdown_starting() { return IpcRequest(Kind::LockdownStarting, std::monostate{}); }
  static IpcRequest update_from_client(UpdateFromClient u) { return IpcRequest(Kind::UpdateFromClient, std::move(u)); }
  static IpcRequest run_operation(ApplicableOperation op) { return IpcRequest(Kind::RunOperation, std::move(op)); }
  static IpcRequest stop_operation(ApplicableOperation op) { return IpcRequest(Kind::StopOperation, std::move(op)); }
  static IpcRequest rollback_operations() { return IpcRequest(Kind::RollbackOperations, std::monostate{}); }
  static IpcRequest notify(ExecutionResult r) { return IpcRequest(Kind::Notify, std::move(r)); }
  static IpcRequest installer_request(InstallerRequest r) { return IpcRequest(Kind::InstallerRequest, std::move(r)); }
  static IpcRequest abort(std::string reason) { return IpcRequest(Kind::Abort, std::move(reason)); }

  Kind kind() const { return kind_; }
  // This and the accessors below return null when another payload is held. The pointer leads into
  // this object, so it must not outlive the request or an assignment to it.
  const UpdateFromClient* update() const { return std::get_if<UpdateFromClient>(&payload_); }
  // Non-null for both RunOperation and StopOperation, so check kind() before acting on the
  // operation.
  const ApplicableOperation* operation() const { return std::get_if<ApplicableOperation>(&payload_); }
  const ExecutionResult* execution_result() const { return std::get_if<ExecutionResult>(&payload_); }
  const InstallerRequest* installer() const { return std::get_if<InstallerRequest>(&payload_); }
  // Only Abort carries a plain text. An abort with an empty reason still gives a non-null pointer,
  // to an empty string.
  const std::string* reason() const { return std::get_if<std::string>(&payload_); }

  // Compares the kind as well as the payload, so run_operation(op) and stop_operation(op) differ
  // although they hold the same operation.
  bool operator==(const IpcRequest&) const = default;

 private:
  using Payload = std::variant<std::monostate, UpdateFromClient, ApplicableOperation, ExecutionResult, InstallerRequest,
                               std::string>;
  IpcRequest(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};
// The variants' names, in declaration order.
inline constexpr std::array<std::string_view, 9> kIpcRequestKindNames = {
    "Ping",         "LockdownStarting", "UpdateFromClient",
    "RunOperation", "StopOperation",    "RollbackOperations",
    "Notify",       "InstallerRequest", "Abort"};
std::string_view kind_name(IpcRequest::Kind kind);

// Success or Error, each with an optional text; an empty text counts as none.
struct IpcResponse {
  bool success = true;
  std::optional<std::string> text;

  static IpcResponse Success(std::optional<std::string> payload = std::nullopt) { return {true, std::move(payload)}; }
  static IpcResponse Error(std::optional<std::string> message = std::nullopt) { return {false, std::move(message)}; }
  // Compares the text as stored: Success("") holds an empty string and Success() holds none, so
  // the two are unequal here.
  bool operator==(const IpcResponse&) const = default;
};

// ---- JSON forms (compact, declaration order) ----
void write_json(const SessionInfo& v, std::string& out);
// These writers return nothing, unlike the one for InstallerRequest, which can fail on a path, so
// callers have no error to check.
void write_json(const UpdateFromClient& v, std::string& out);
void write_json(const ActionRequiredKind& v, std::string& out);
void write_json(const OperationStatus& v, std::string& out);
void write_json(const ExecutionResult& v, std::string& out);
void write_json(Region v, std::string& out);

// Readers of one value at the reader's position; errors are positioned.
strict_json::Expected<SessionInfo> read_session_info(strict_json::Reader& in);
strict_json::Expected<UpdateFromClient> read_update_from_client(strict_json::Reader& in);
strict_json::Expected<ActionRequiredKind> read_action_required_kind(strict_json::Reader& in);
strict_json::Expected<OperationStatus> read_operation_status(strict_json::Reader& in);
strict_json::Expected<ExecutionResult> read_execution_result(strict_json::Reader& in);
strict_json::Expected<Region> read_region(strict_json::Reader& in);

// ---- debug forms, for log events ----
std::string debug_text(const SessionInfo& v);
std::string debug_text(const UpdateFromClient& v);
std::string debug_text(const ActionRequiredKind& v);
std::string debug_text(const OperationStatus& v);
std::string debug_text(const ExecutionResult& v);
std::string debug_text(Region v);
// A request can carry an update's token, which the debug form of the installer records keeps out;
// text meant for logs has to hold to that.
std::string debug_text(const IpcRequest& v);
std::string debug_text(const IpcResponse& v);

}  // namespace lockdown_ipc
