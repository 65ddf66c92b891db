// run_all: the clipboard guard, the service check, the operations announced
// to the notify handler and handed to the desktop lockdown core, the window
// lock.
#include <fmt/format.h>

#include "base/co_try.hpp"
#include "commands.hpp"
#include "lockdown_model/default_operations.hpp"
#include "lockdown_shared/clipboard/clipboard_blocker.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace plugin_lockdown_lite {
namespace {

namespace clipboard = lockdown_shared::clipboard;
using lockdown_ipc::IpcRequest;

// Clears the clipboard and registers the logging and the approved-text
// callbacks; their ids go to the state as they are issued.
asio::awaitable<LiteResult<void>> arm_clipboard_guard(LockdownLiteState& state) {
  auto cell = state.clipboard_callback_ids;
  auto lock = co_await cell->mutex.lock();
  auto cleared = co_await try_clear_clipboard();
  if (!cleared) {
    auto text = display(cleared.error().current());
    log_clipboard_error(fmt::format("Failed to clear clipboard: {}", text));
    co_return std::unexpected(LockdownLiteError::StartOperationFailed(text));
  }
  for (auto make : {&clipboard::new_clipboard_callback, &clipboard::new_approved_text_callback}) {
    auto added = clipboard::add_callback(make());
    if (!added) {
      auto text = display(added.error().current());
      log_clipboard_error(fmt::format("Failed to add callback: {}", text));
      co_return std::unexpected(
          LockdownLiteError::StartOperationFailed(display(clipboard::ClipboardError::AddCallbackFailed(text))));
    }
    cell->value.push_back(*added);
  }
  co_return LiteResult<void>{};
}

asio::awaitable<LiteResult<lockdown_ipc::IpcClient>> connect(const char* pipe) {
  auto client = co_await lockdown_ipc::connect_ipc_client(pipe);
  if (!client) co_return std::unexpected(LockdownLiteError::Ipc(client.error().current()));
  co_return std::move(*client);
}

// The lockdown part of the start runs with the stored list locked, from the
// first request to its end: a stop_all that comes meanwhile waits and then
// stops all this start handed over, and a start that comes during a stop
// waits until the stop has ended. What reached the lockdown core is stored
// as soon as it was handed over, so that stop_all can stop it even when a
// later step fails.
asio::awaitable<LiteResult<void>> start_operations(shell::App& app, LockdownLiteState& state,
                                                   const lockdown_ipc::SessionInfo& session,
                                                   const OperationList& operations) {
  auto cell = state.operations;
  auto lock = co_await cell->mutex.lock();
  HV_CO_TRY(core, co_await connect(kLitePipe));
  HV_CO_TRY(notify, co_await connect(kNotifyPipe));
  const auto session_request = IpcRequest::update_from_client(lockdown_ipc::UpdateFromClient{session});
  auto refused = &LockdownLiteError::StartOperationFailed;
  if (auto sent = co_await send_checked(*notify, session_request, refused); !sent) co_return sent;
  if (auto sent = co_await send_checked(*core, session_request, refused); !sent) co_return sent;
  for (const auto& operation : operations)
    if (auto sent = co_await send_checked(*notify, IpcRequest::run_operation(operation), refused); !sent)
      co_return sent;

  OperationList handed_over;
  LiteResult<void> outcome;
  for (const auto& operation : operations) {
    handed_over.push_back(operation);
    outcome = co_await send_checked(*core, IpcRequest::run_operation(operation), refused);
    if (!outcome) break;
  }
  cell->value = std::move(handed_over);
  if (!outcome) co_return outcome;

  auto locked = co_await configure_window(app, true);
  if (!locked) co_return locked;
  if (operations.empty())
    if (auto sent = emit_lite_event(app, "lockdown_started"); !sent) co_return sent;
  co_return LiteResult<void>{};
}

asio::awaitable<LiteResult<void>> run_all_in_span(shell::App& app, std::shared_ptr<LockdownLiteState> state,
                                                  RunAllArgs args, OperationSource source) {
  if (!args.clipboard)
    if (auto armed = co_await arm_clipboard_guard(*state); !armed) co_return armed;
  if (!args.lockdown) co_return emit_lite_event(app, "lockdown_started");
  if (auto ready = co_await wait_for_windows_service(); !ready) co_return ready;
  lockdown_ipc::SessionInfo session{args.org_id, args.student_id, args.exam_id, args.is_proctored};
  const OperationList operations = source ? source(session) : builtin_operations(session);
  co_return co_await start_operations(app, *state, session, operations);
}

}  // namespace

OperationList builtin_operations(const lockdown_ipc::SessionInfo&) {
  OperationList list;
  for (const auto& [id, operation] : lockdown_model::hardcoded_lockdown_config_or_empty().operations)
    if (operation.is_enabled) list.push_back(operation);
  return list;
}

asio::awaitable<LiteResult<void>> send_checked(lockdown_ipc::IpcClient& client, const IpcRequest& request,
                                               LockdownLiteError (*refused)(std::optional<std::string>)) {
  auto answer = co_await lockdown_ipc::send_request(client, request);
  if (!answer) co_return std::unexpected(LockdownLiteError::Ipc(answer.error().current()));
  if (!answer->success) co_return std::unexpected(refused(answer->text));
  co_return LiteResult<void>{};
}

asio::awaitable<LiteResult<void>> run_all(shell::App& app, std::shared_ptr<LockdownLiteState> state, RunAllArgs args,
                                          OperationSource operations) {
  logging::Span span(logging::Level::Info, kCommandsTarget, "run_all",
                     {{"org_id", args.org_id},
                      {"student_id", args.student_id},
                      {"exam_id", args.exam_id},
                      {"lockdown", args.lockdown},
                      {"clipboard", args.clipboard},
                      {"is_proctored", args.is_proctored}});
  auto result = co_await runtime::instrument(span,
                                             [](shell::App& a, std::shared_ptr<LockdownLiteState> s, RunAllArgs r,
                                                OperationSource o) -> asio::awaitable<LiteResult<void>> {
                                               auto outcome =
                                                   co_await run_all_in_span(a, std::move(s), r, std::move(o));
                                               if (!outcome)
                                                 HV_ERROR(kCommandsTarget, "error", {"error", outcome.error().text()});
                                               co_return outcome;
                                             }(app, std::move(state), args, std::move(operations)));
  co_return result;
}

}  // namespace plugin_lockdown_lite
