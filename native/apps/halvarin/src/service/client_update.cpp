/*
 * One coroutine connects, sends and waits for the answer, and its outcome goes to the log alone:
 * the caller gets no result to check.
 */
#include "service/client_update.hpp"

#include "base/debug_text.hpp"
#include "lockdown_ipc/client.hpp"
#include "logging/log.hpp"

namespace app_lib::service {

// Both arguments come by value because the coroutine may go on after the caller's objects are
// gone; target and unreachable are still views, so their text must outlive it.
asio::awaitable<void> send_client_update(lockdown_ipc::UpdateFromClient update, NoticeTexts texts) {
  std::string pipe(kServicePipe);
  auto client = co_await lockdown_ipc::connect_ipc_client(std::move(pipe));
  if (!client) {
    HV_ERROR(texts.target, texts.unreachable, {"err", lockdown_ipc::fmt_ipc_error(client.error().current())});
    co_return;
  }
  const auto request = lockdown_ipc::IpcRequest::update_from_client(std::move(update));
  auto answer = co_await lockdown_ipc::send_request(*client, request);
  if (!answer) {
    HV_ERROR(texts.target, "failed to send client update to windows service",
             {"err", lockdown_ipc::fmt_ipc_error(answer.error().current())});
  } else if (!answer->success) {
    // An answer without text gives None in debug form and an empty string otherwise.
    const auto err = texts.error_text_as_debug ? base::debug::of(answer->text) : answer->text.value_or("");
    HV_ERROR(texts.target, "windows service failed to handle client update", {"err", err});
  } else {
    HV_INFO(texts.target, texts.success);
  }
}

}  // namespace app_lib::service
