// Connecting to a pipe and exchanging requests over it.
#include "lockdown_ipc/client.hpp"

#include <array>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "lockdown_ipc/codesign.hpp"
#include "lockdown_ipc/texts.hpp"
#include "logging/log.hpp"
#include "platform/utf16.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace lockdown_ipc {

namespace {

constexpr const char* kTarget = "lockdown_ipc::client";
namespace pipe = platform::pipe;

logging::Field request_field(const IpcRequest& request) {
  return logging::Field("request", logging::FieldValue(debug_text(request)), true);
}

// Drops the client's stream when the exchange does not end cleanly: on a
// failure, a time-out, or when the exchange itself is abandoned.
class StreamKeeper {
 public:
  explicit StreamKeeper(IpcClient& client) : client_(client) {}
  ~StreamKeeper() {
    if (!kept_) client_.stream.reset();
  }
  StreamKeeper(const StreamKeeper&) = delete;
  StreamKeeper& operator=(const StreamKeeper&) = delete;
  void keep() { kept_ = true; }

 private:
  IpcClient& client_;
  bool kept_ = false;
};

asio::awaitable<IpcResult<IpcResponse>> send_once_inner(IpcClient& client, const IpcRequest& request) {
  auto text = format_ipc_request(request);
  if (!text) co_return std::unexpected(std::move(text.error()));
  HV_TRACE(kTarget, "sending request", request_field(request));
  // A stream dropped by an earlier exchange: the connection is gone.
  if (!client.stream) co_return ipc_fail(IpcError::Io(IoError::from_os(pipe::kErrorPipeNotConnected)));
  StreamKeeper keeper(client);
  auto written = co_await runtime::timeout(client.timeout, write_message(*client.stream, *text));
  if (!written) co_return ipc_fail(IpcError::Connection("Write timeout"));
  if (!*written) co_return std::unexpected(std::move(written->error()));
  auto received = co_await runtime::timeout(client.timeout, read_message(*client.stream));
  if (!received) co_return ipc_fail(IpcError::Connection("Read timeout"));
  if (!*received) co_return std::unexpected(std::move(received->error()));
  // The answer was read whole: the stream is in step for the next exchange.
  keeper.keep();
  co_return parse_ipc_response(**received);
}

asio::awaitable<IpcResult<IpcResponse>> send_request_inner(IpcClient& client, const IpcRequest& request) {
  auto result = co_await send_once(client, request);
  if (!result && is_connection_error(result.error())) {
    HV_DEBUG(kTarget, fmt::format("Connection error detected, attempting to reconnect: {}", result.error().text()));
    auto reopened = co_await connect_pipe(client.pipe_name);
    if (!reopened) {
      HV_ERROR(kTarget, fmt::format("Failed to reconnect: {}", reopened.error().text()));
    } else {
      client.stream = std::move(*reopened);
      result = co_await send_once(client, request);
    }
  }
  if (!result) HV_ERROR(kTarget, "send_request failed", {"error", result.error().text()});
  co_return result;
}

asio::awaitable<IpcResult<IpcClient>> connect_inner(std::string name) {
  auto stream = co_await connect_pipe(name);
  if (!stream) {
    HV_ERROR(kTarget, "connect failed", {"error", stream.error().text()});
    co_return std::unexpected(std::move(stream.error()));
  }
  HV_INFO(kTarget, fmt::format("Connected to IPC server at '{}'", name));
  co_return IpcClient(std::move(*stream), name, kClientTimeout);
}

}  // namespace

std::string pipe_path(std::string_view name) {
  if (name.starts_with(pipe::kPathPrefix)) return std::string(name);
  std::string path(pipe::kPathPrefix);
  path += name;
  return path;
}

bool is_lockdown_pipe(std::string_view path) {
  static const std::array<std::string, 3> kLockdownPipes = {
      pipe_path("lockdown_lite_ipc"), pipe_path("lockdown_windows_service_ipc"), pipe_path("lockdown_notify_ipc")};
  for (const auto& p : kLockdownPipes)
    if (p == path) return true;
  return false;
}

std::optional<runtime::Duration> BusyBackoff::next() {
  using namespace std::chrono_literals;
  constexpr int kMostRetries = 3;
  constexpr runtime::Duration kLargest = 60s;
  constexpr runtime::Duration kSumLimit = 5s;
  if (handed_out_ == kMostRetries) return std::nullopt;
  ++handed_out_;
  runtime::Duration delay = handed_out_ == 1 ? runtime::Duration(50ms) : previous_;
  if (handed_out_ > 1 && previous_ < kLargest) delay = previous_ * 2;
  if (delay > kLargest) delay = kLargest;
  if (sum_ + delay > kSumLimit) return std::nullopt;
  sum_ += delay;
  previous_ = delay;
  return delay;
}

asio::awaitable<std::expected<std::unique_ptr<platform::ClientPipe>, IoError>> open_pipe_with_retry(std::string path) {
  auto ex = runtime::without_span(co_await asio::this_coro::executor);
  const auto path16 = platform::to_utf16(path);
  BusyBackoff backoff;
  for (;;) {
    auto opened = platform::named_pipes()->create_file(
        path16, pipe::kGenericRead | pipe::kGenericWrite, 0, pipe::kOpenExisting,
        pipe::kFlagOverlapped | pipe::kSecuritySqosPresent | pipe::kSecurityIdentification, ex);
    if (opened) co_return std::move(*opened);
    auto code = opened.error().win32_code().value_or(platform::kErrorGenFailure);
    if (code != pipe::kErrorPipeBusy) co_return std::unexpected(IoError::from_os(code));
    auto delay = backoff.next();
    if (!delay) co_return std::unexpected(IoError::from_os(code));
    co_await runtime::sleep(*delay);
  }
}

asio::awaitable<IpcResult<std::unique_ptr<platform::ClientPipe>>> connect_pipe(std::string name) {
  auto path = pipe_path(name);
  HV_DEBUG(kTarget, "trying to connect to pipe", {"endpoint", name});
  auto opened = co_await open_pipe_with_retry(path);
  if (!opened) co_return ipc_fail(IpcError::Io(std::move(opened.error())));
  if (is_lockdown_pipe(path)) {
    if (auto checked = co_await verify_pipe_server(**opened); !checked)
      co_return std::unexpected(std::move(checked.error()));
  }
  HV_DEBUG(kTarget, "connected!", {"endpoint", name});
  co_return std::move(*opened);
}

asio::awaitable<IpcResult<IpcClient>> connect_ipc_client(std::string name) {
  logging::Span span(logging::Level::Info, kTarget, "connect", {{"endpoint", name}});
  co_return co_await runtime::instrument(std::move(span), connect_inner(std::move(name)));
}

asio::awaitable<IpcResult<IpcResponse>> send_once(IpcClient& client, const IpcRequest& request) {
  return send_once_inner(client, request);
}

asio::awaitable<IpcResult<IpcResponse>> send_request(IpcClient& client, const IpcRequest& request) {
  logging::Span span(logging::Level::Debug, kTarget, "send_request", {request_field(request)});
  if (span.is_disabled()) co_return co_await send_request_inner(client, request);
  co_return co_await runtime::instrument(std::move(span), send_request_inner(client, request));
}

asio::awaitable<IpcResult<IpcResponse>> IpcClient::send_lockdown_starting() {
  auto request = IpcRequest::lockdown_starting();
  co_return co_await send_request(*this, request);
}

asio::awaitable<IpcResult<IpcResponse>> IpcClient::send_run_operation(ApplicableOperation operation) {
  auto request = IpcRequest::run_operation(std::move(operation));
  co_return co_await send_request(*this, request);
}

asio::awaitable<IpcResult<IpcResponse>> IpcClient::send_stop_operation(ApplicableOperation operation) {
  auto request = IpcRequest::stop_operation(std::move(operation));
  co_return co_await send_request(*this, request);
}

asio::awaitable<IpcResult<IpcResponse>> IpcClient::send_rollback_operations() {
  auto request = IpcRequest::rollback_operations();
  co_return co_await send_request(*this, request);
}

asio::awaitable<IpcResult<IpcResponse>> IpcClient::send_notify(ExecutionResult result) {
  auto request = IpcRequest::notify(std::move(result));
  co_return co_await send_request(*this, request);
}

asio::awaitable<IpcResult<IpcResponse>> IpcClient::send_abort(std::string reason) {
  auto request = IpcRequest::abort(std::move(reason));
  co_return co_await send_request(*this, request);
}

}  // namespace lockdown_ipc
