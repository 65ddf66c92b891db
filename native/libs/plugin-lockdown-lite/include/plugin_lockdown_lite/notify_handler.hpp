// The request handler of the notify pipe: follows the current lockdown from
// the announced operations and their reports, tells the web application when
// it has started, stopped or failed, and guards the start with a watchdog.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lockdown_ipc/server.hpp"
#include "plugin_lockdown_lite/lockdown_state.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "shell/json_value.hpp"

namespace plugin_lockdown_lite {

inline constexpr const char* kLitePipe = "lockdown_lite_ipc";
inline constexpr std::chrono::seconds kStartLimit{45};

// Sends an event to the web application; the error is the emit failure's text.
using Emitter =
    std::function<std::expected<void, std::string>(const std::string& event, const shell::JsonValue& payload)>;
// Reports a fault that ends one of the handler's tasks (the program's panic
// hook); none: the fault is logged as an error.
using PanicReporter = std::function<void(const std::string& payload)>;
inline constexpr const char* kStartNotAborted =
    "Lockdown failed to start within allowed time, and we failed to abort it.";

// The desktop lockdown core as the handler reaches it.
class CoreLink {
 public:
  virtual ~CoreLink() = default;
  virtual asio::awaitable<lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>> lockdown_starting() = 0;
  virtual asio::awaitable<lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>> rollback_operations() = 0;
};
// The shared client of `lockdown_lite_ipc` in the process's client registry.
std::shared_ptr<CoreLink> lite_pipe_core_link();

// The "lockdown started" signal of one start watchdog.
using StartSignal = runtime::oneshot::Sender<std::monostate>;
using StartSignalReceiver = runtime::oneshot::Receiver<std::monostate>;

// Waits for the started signal for `limit`; then emits "abort", or asks the
// core to roll back when that emission fails. When the rollback gets no
// answer or an error, the task reports kStartNotAborted to `panic` and ends.
asio::awaitable<void> lockdown_start_watchdog(Emitter emit, std::shared_ptr<CoreLink> core, PanicReporter panic,
                                              StartSignalReceiver started, runtime::Duration limit);

class NotifyHandler : public lockdown_ipc::RequestHandler {
 public:
  NotifyHandler(Emitter emit, std::shared_ptr<CoreLink> core, PanicReporter panic = nullptr,
                runtime::Duration start_limit = kStartLimit);

  asio::awaitable<lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>> handle_request(
      lockdown_ipc::IpcRequest request) const override;

  LockdownState get_lockdown_state() const { return state_.get(); }
  std::optional<std::string> abort_reason() const { return state_.abort_reason(); }
  std::optional<lockdown_ipc::SessionInfo> session_info() const;
  std::set<std::int64_t> pending_operations() const { return ids(pending_); }
  std::set<std::int64_t> running_operations() const { return ids(running_); }
  std::vector<lockdown_ipc::ExecutionResult> failed_operations() const;

  lockdown_ipc::IpcResult<void> handle_lockdown_started() const;
  // The student's stop: it ends a running lockdown and a start alike, one
  // cut short included (its announced operations that never reported are
  // not waited for, and its abort reasons go with it). True when operations
  // run, whose stop reports end it; false when none runs and the lockdown is
  // over at once, so that the stop itself says it has stopped.
  bool stop_requested() const;
  lockdown_ipc::IpcResult<void> handle_lockdown_stopped() const;

  // `NotifyHandler { lockdown_state: .., pending_operations: .., .. }`
  std::string debug() const;

 private:
  struct IdSet {
    mutable std::mutex mutex;
    std::set<std::int64_t> ids;
  };
  static std::set<std::int64_t> ids(const IdSet& set);
  static void insert(IdSet& set, std::int64_t id);
  static void erase(IdSet& set, std::int64_t id);
  static bool empty(const IdSet& set);

  // handle_request inside its span.
  asio::awaitable<lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>> handle_in_span(
      lockdown_ipc::IpcRequest request) const;
  asio::awaitable<lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>> dispatch(lockdown_ipc::IpcRequest request) const;
  asio::awaitable<lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>> run_operation(
      const lockdown_ipc::ApplicableOperation& operation) const;
  asio::awaitable<lockdown_ipc::IpcResult<void>> begin_lockdown() const;
  lockdown_ipc::IpcResult<void> stopped_report(const lockdown_ipc::ExecutionResult& result) const;
  lockdown_ipc::IpcResult<void> failure_report(const lockdown_ipc::ExecutionResult& result) const;
  void rollback_operations() const;
  lockdown_ipc::IpcResult<void> abort(const std::string& reason) const;
  // Emits the first Error record, else the first ActionRequired record, of
  // the failures; then the state follows the running set.
  lockdown_ipc::IpcResult<void> report_failures(const std::vector<lockdown_ipc::ExecutionResult>& failed) const;
  void settle_after_report() const;
  void cancel_watchdog() const;
  // True once the start watchdog gave up on the current start.
  bool start_given_up() const;

  Emitter emit_;
  std::shared_ptr<CoreLink> core_;
  PanicReporter panic_;
  runtime::Duration start_limit_;
  mutable LockdownStateWrapper state_;
  mutable std::mutex session_mutex_;
  mutable std::optional<lockdown_ipc::SessionInfo> session_;
  mutable IdSet pending_;
  mutable IdSet running_;
  mutable std::mutex failed_mutex_;
  mutable std::vector<lockdown_ipc::ExecutionResult> failed_;
  mutable std::mutex signal_mutex_;
  mutable std::optional<StartSignal> start_signal_;
};

}  // namespace plugin_lockdown_lite
