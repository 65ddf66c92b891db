/*
 * Opens the pipe once and checks its server process before handing it over, then builds a client
 * that keeps connect_pipe as its opener, so a reopened pipe passes the same check.
 */
#include "toolbox_client.hpp"

#include <asio/this_coro.hpp>

#include "base/co_try.hpp"
#include "lockdown_ipc/codesign.hpp"
#include "runtime/task.hpp"

namespace quintrel {

asio::awaitable<IpcResult<std::unique_ptr<platform::ClientPipe>>> connect_pipe(std::string name) {
  auto ex = runtime::without_span(co_await asio::this_coro::executor);
  auto opened = lockdown_ipc::open_pipe_once(lockdown_ipc::pipe_path(name), ex);
  if (!opened) co_return lockdown_ipc::ipc_fail(IpcError::Io(std::move(opened.error())));
  // A failed check returns here, and the opened pipe is closed with nothing written to it.
  HV_CO_TRY_VOID(co_await lockdown_ipc::verify_pipe_server(**opened));
  co_return std::move(*opened);
}

asio::awaitable<IpcResult<IpcClient>> connect(std::string endpoint, runtime::Duration phase_timeout) {
  lockdown_ipc::PipeOpener opener = connect_pipe;
  auto client = co_await lockdown_ipc::connect_ipc_client(std::move(endpoint), std::move(opener));
  if (client) {
    // Set after the open and the server check, so the limit does not cover them.
    client->timeout = phase_timeout;
    // A request the service may have read is never sent a second time.
    client->resend = lockdown_ipc::ResendPolicy::UnlessWritten;
  }
  co_return client;
}

}  // namespace quintrel
