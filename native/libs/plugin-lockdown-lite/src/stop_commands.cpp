// stop_all and rollback: taking down what run_all set up.
#include <fmt/format.h>

#include "commands.hpp"
#include "lockdown_shared/clipboard/clipboard_blocker.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace plugin_lockdown_lite {
namespace {

namespace clipboard = lockdown_shared::clipboard;
using lockdown_ipc::IpcRequest;
using Errors = std::vector<LockdownLiteError>;

// Removes the guard's callbacks and clears the clipboard; a failed clear is
// kept for the answer, and the stop goes on.
asio::awaitable<void> take_down_clipboard_guard(LockdownLiteState& state, Errors& errors) {
  auto cell = state.clipboard_callback_ids;
  auto lock = co_await cell->mutex.lock();
  for (const auto& id : cell->value)
    if (auto removed = clipboard::remove_callback(id); !removed)
      log_clipboard_error(fmt::format("Failed to remove callback: {}", display(removed.error().current())));
  cell->value.clear();
  auto cleared = co_await try_clear_clipboard();
  if (!cleared) {
    auto text = display(cleared.error().current());
    log_clipboard_error(fmt::format("Failed to clear clipboard: {}", text));
    errors.push_back(LockdownLiteError::StopOperationFailed(text));
  }
}

// One StopOperation per operation; those whose stop failed or was lost are returned.
asio::awaitable<OperationList> stop_operations(const OperationList& operations, Errors& errors) {
  std::string pipe(kLitePipe);
  auto client = co_await lockdown_ipc::connect_ipc_client(std::move(pipe));
  if (!client) {
    errors.push_back(LockdownLiteError::Ipc(client.error().current()));
    co_return operations;
  }
  OperationList unstopped;
  for (const auto& operation : operations) {
    auto stopped =
        co_await send_checked(*client, IpcRequest::stop_operation(operation), &LockdownLiteError::StopOperationFailed);
    if (stopped) continue;
    errors.push_back(std::move(stopped.error()));
    unstopped.push_back(operation);
  }
  co_return unstopped;
}

LiteResult<void> first_of(Errors& errors) {
  if (errors.empty()) return {};
  return std::unexpected(std::move(errors.front()));
}

void log_stop_errors(const Errors& errors) {
  if (errors.empty()) return;
  HV_ERROR(kCommandsTarget, fmt::format("encountered {} errors when stopping lockdown", errors.size()));
  for (std::size_t i = 0; i < errors.size(); ++i)
    HV_ERROR(kCommandsTarget, "failed to stop lockdown", {"error_idx", static_cast<std::uint64_t>(i + 1)},
             {"error", errors[i].text()});
}

void emit_stopped(shell::App& app, Errors& errors) {
  if (auto sent = emit_lite_event(app, "lockdown_stopped"); !sent) errors.push_back(std::move(sent.error()));
}

// The notify handler emits "lockdown_stopped" when the last running operation
// reports its stop. When nothing runs (every operation failed at the start,
// or the start was cut short before any reported), no such report comes:
// the stop says it.
bool no_stop_report_expected(shell::App& app) {
  auto handler = app.state<NotifyHandler>();
  return handler && !handler->stop_requested();
}

// The lockdown part of the stop. The stored list is held for the whole stop,
// the window's unlock and the event included, so that a second stop or a
// start waits for this one; a stop that finds the list gone after waiting
// joins the stop it waited for and emits nothing.
asio::awaitable<void> stop_lockdown(shell::App& app, LockdownLiteState& state, Errors& errors) {
  auto cell = state.operations;
  const auto seen = state.stops_ended.load();
  auto lock = co_await cell->mutex.lock();
  auto operations = std::exchange(cell->value, std::nullopt);
  if (!operations) {
    if (state.stops_ended.load() != seen) {
      HV_INFO(kCommandsTarget, "lockdown was stopped by a concurrent stop");
      co_return;
    }
    HV_ERROR(kCommandsTarget, "attempting to stop lockdown with no stored operations!");
    // A start that failed before it stored anything may have announced
    // operations: the handler lets go of them too.
    (void)no_stop_report_expected(app);
    emit_stopped(app, errors);
    co_return;
  }
  const bool unreported = no_stop_report_expected(app);
  auto unstopped = co_await stop_operations(*operations, errors);
  if (!unstopped.empty()) cell->value = std::move(unstopped);
  state.stops_ended.fetch_add(1);

  auto unlocked = co_await configure_window(app, false);
  if (!unlocked) errors.push_back(std::move(unlocked.error()));
  if (operations->empty() || unreported) emit_stopped(app, errors);
}

asio::awaitable<LiteResult<void>> stop_all_in_span(shell::App& app, std::shared_ptr<LockdownLiteState> state,
                                                   bool lockdown, bool clipboard_allowed) {
  Errors errors;
  if (!clipboard_allowed) co_await take_down_clipboard_guard(*state, errors);
  if (!lockdown) {
    emit_stopped(app, errors);
    co_return first_of(errors);
  }
  co_await stop_lockdown(app, *state, errors);
  log_stop_errors(errors);
  co_return first_of(errors);
}

}  // namespace

asio::awaitable<LiteResult<void>> stop_all(shell::App& app, std::shared_ptr<LockdownLiteState> state, bool lockdown,
                                           bool clipboard_allowed) {
  logging::Span span(logging::Level::Info, kCommandsTarget, "stop_all",
                     {{"lockdown", lockdown}, {"clipboard", clipboard_allowed}});
  co_return co_await runtime::instrument(
      span,
      [](shell::App& a, std::shared_ptr<LockdownLiteState> s, bool l, bool c) -> asio::awaitable<LiteResult<void>> {
        auto outcome = co_await stop_all_in_span(a, std::move(s), l, c);
        if (!outcome) HV_ERROR(kCommandsTarget, "error", {"error", outcome.error().text()});
        co_return outcome;
      }(app, std::move(state), lockdown, clipboard_allowed));
}

asio::awaitable<LiteResult<void>> rollback() {
  std::string pipe(kLitePipe);
  auto client = co_await lockdown_ipc::connect_ipc_client(std::move(pipe));
  if (!client) co_return std::unexpected(LockdownLiteError::Ipc(client.error().current()));
  co_return co_await send_checked(*client, IpcRequest::rollback_operations(),
                                  &LockdownLiteError::RollbackOperationsFailed);
}

}  // namespace plugin_lockdown_lite
