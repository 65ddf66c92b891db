// The client side of a pipe: connecting (with the busy-pipe retry of 50,
// 100 and 200 ms) and exchanging one request for one response, each step
// limited to 15 s, with one reconnect and resend after a lost connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lockdown_ipc/framing.hpp"
#include "lockdown_ipc/messages.hpp"
#include "platform/named_pipes.hpp"
#include "runtime/clock.hpp"

namespace lockdown_ipc {

inline constexpr std::chrono::seconds kClientTimeout{15};

// "\\.\pipe\" and the name, unless the name begins with that prefix (byte for byte).
std::string pipe_path(std::string_view name);

// The three pipes of the lockdown, by full path (exact bytes).
bool is_lockdown_pipe(std::string_view path);

// The retry policy of a busy pipe: delays of 50 ms doubling, at most 3, each
// at most 60 s, 5 s in all.
class BusyBackoff {
 public:
  std::optional<runtime::Duration> next();

 private:
  int handed_out_ = 0;
  runtime::Duration previous_{};
  runtime::Duration sum_{};
};

struct ClientDeadline;

// When send_request sends a request once more on a new connection.
enum class ResendPolicy {
  // After any connection error, in the write or in the read.
  AfterConnectionError,
  // Only when the request's frame was not written whole: once it was, the
  // server may have read it, and a second copy would run it twice.
  UnlessWritten,
};

// How a client opens its pipe by name, first and on the reconnect.
using PipeOpener = std::function<asio::awaitable<IpcResult<std::unique_ptr<platform::ClientPipe>>>(std::string)>;

class IpcClient {
 public:
  IpcClient(std::unique_ptr<platform::ClientPipe> stream, std::string pipe_name,
            runtime::Duration timeout = kClientTimeout, PipeOpener opener = nullptr)
      : stream(std::move(stream)), pipe_name(std::move(pipe_name)), timeout(timeout), opener(std::move(opener)) {}
  IpcClient() = default;
  IpcClient(IpcClient&&) = default;
  IpcClient& operator=(IpcClient&&) = default;

  // The open pipe. Dropped (empty) when an exchange on it was abandoned midway
  // or failed, so that no late answer is read as the next one's; the next
  // exchange then opens the pipe again.
  std::unique_ptr<platform::ClientPipe> stream;
  // The name as the caller gave it.
  std::string pipe_name;
  // The limit of each frame write and each frame read.
  runtime::Duration timeout = kClientTimeout;
  // Opens the pipe again for the reconnect; none: connect_pipe.
  PipeOpener opener;
  ResendPolicy resend = ResendPolicy::AfterConnectionError;

  // The time limit's timer, made by the first exchange.
  std::shared_ptr<ClientDeadline> deadline;

  asio::awaitable<IpcResult<IpcResponse>> send_lockdown_starting();
  asio::awaitable<IpcResult<IpcResponse>> send_run_operation(ApplicableOperation operation);
  asio::awaitable<IpcResult<IpcResponse>> send_stop_operation(ApplicableOperation operation);
  asio::awaitable<IpcResult<IpcResponse>> send_rollback_operations();
  asio::awaitable<IpcResult<IpcResponse>> send_notify(ExecutionResult result);
  asio::awaitable<IpcResult<IpcResponse>> send_abort(std::string reason);
};

// Opens the pipe (with the busy retry); the server of a lockdown pipe is
// checked before the stream is handed out.
asio::awaitable<IpcResult<std::unique_ptr<platform::ClientPipe>>> connect_pipe(std::string name);
asio::awaitable<IpcResult<IpcClient>> connect_ipc_client(std::string name);
// The same with a pipe opener of the caller's, kept for the reconnect.
asio::awaitable<IpcResult<IpcClient>> connect_ipc_client(std::string name, PipeOpener opener);
asio::awaitable<std::expected<std::unique_ptr<platform::ClientPipe>, IoError>> open_pipe_with_retry(std::string path);
// One open of a pipe path as a client (CreateFileW: read and write, no
// sharing, an existing pipe only, overlapped, identification level), no wait.
std::expected<std::unique_ptr<platform::ClientPipe>, IoError> open_pipe_once(std::string_view path,
                                                                             const asio::any_io_executor& executor);

// One exchange, no retry.
asio::awaitable<IpcResult<IpcResponse>> send_once(IpcClient& client, const IpcRequest& request);
// One exchange; after a lost connection one reopen and one resend, as the
// client's ResendPolicy allows.
asio::awaitable<IpcResult<IpcResponse>> send_request(IpcClient& client, const IpcRequest& request);

}  // namespace lockdown_ipc
