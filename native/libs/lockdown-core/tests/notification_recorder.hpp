// What a handler sends to the notify pipe, recorded and answered as the
// test says.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "handlers/conventions.hpp"

namespace lockdown_core::testing {

using lockdown_ipc::OperationStatus;

// Every notification a handler sends, answered as the test says.
struct NotificationRecorder {
  struct Sent {
    std::int64_t operation;
    OperationStatus status;
  };
  // Guards sent: a handler's task may append while the test thread reads. It is mutable so that
  // the const readers can lock it.
  mutable std::mutex mutex;
  std::vector<Sent> sent;
  bool deliver = true;
  lockdown_ipc::IpcResponse answer = lockdown_ipc::IpcResponse::Success();

  // The returned sender captures this, so the recorder must outlive every handler that holds it.
  // The lock may span the whole body because the coroutine has no co_await and cannot suspend
  // while holding it.
  handlers::NotificationSender sender() {
    return [this](ApplicableOperation op, OperationStatus status) -> asio::awaitable<handlers::NotifyAnswer> {
      std::lock_guard lock(mutex);
      // Recorded before deliver is looked at, so an undelivered notification still appears in sent
      // and in the counts.
      sent.push_back({op.id, std::move(status)});
      if (!deliver) co_return lockdown_ipc::ipc_fail(lockdown_ipc::IpcError::Connection("pipe is gone"));
      co_return answer;
    };
  }
  template <class S>
  std::size_t count() const {
    std::lock_guard lock(mutex);
    return std::count_if(sent.begin(), sent.end(),
                         [](const Sent& s) { return std::holds_alternative<S>(s.status.value); });
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : sent)
      if (auto* e = std::get_if<OperationStatus::Error>(&s.status.value)) out.push_back(e->message);
    return out;
  }
  // Expects every ActionRequired in sent to be of the manual-killing kind: std::get throws
  // std::bad_variant_access on another one.
  std::vector<std::string> manual_kills() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : sent)
      if (auto* a = std::get_if<OperationStatus::ActionRequired>(&s.status.value))
        out.push_back(std::get<lockdown_ipc::ActionRequiredKind::ManualProcessKillingRequired>(a->kind.value).value);
    return out;
  }
};

}  // namespace lockdown_core::testing
