// Connecting to a pipe and exchanging requests over it.
#include "lockdown_ipc/client.hpp"

#include <array>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "base/co_try.hpp"
#include "lockdown_ipc/codesign.hpp"
#include "lockdown_ipc/texts.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include <mutex>

namespace lockdown_ipc {

namespace {

constexpr const char* kClientTarget = "lockdown_ipc::client";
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
    // A failed exchange may leave half a frame or a late answer in the pipe, which the next
    // exchange would take for its own. With the stream gone, the next one fails at once with
    // kErrorPipeNotConnected instead.
    if (!kept_) client_.stream.reset();
  }
  StreamKeeper(const StreamKeeper&) = delete;
  StreamKeeper& operator=(const StreamKeeper&) = delete;
  void keep() { kept_ = true; }

 private:
  IpcClient& client_;
  bool kept_ = false;
};

}  // namespace

// The time limit of the steps of a client's exchanges. Its timer is armed
// when a step begins and none is pending, and only acts when it fires: a
// step that ends before its limit costs no timer call, and a timer that
// fires early (its step was followed by others) moves on to the current
// step's limit. When a limit passes, the step's waits on the stream are
// cancelled, again every 20 ms in case a cancel came between two waits. The
// timer's handler may run on any thread; the mutex guards the timer and the
// step.
struct ClientDeadline : std::enable_shared_from_this<ClientDeadline> {
  explicit ClientDeadline(const asio::any_io_executor& ex) : timer(ex) {}

  // A pending timer is left alone; only the due time moves. With a limit of 5 s, a step begun at 0
  // s arms the timer for 5 s; if the next step begins at 1 s, its due time is 6 s, and the firing
  // at 5 s merely re-arms for 6 s.
  void begin(platform::PipeEnd& s, runtime::Duration limit) {
    std::lock_guard lock(mutex);
    stream = &s;
    due = runtime::Clock::now() + limit;
    fired = false;
    if (!armed) arm(due);
  }
  // Once this returns, no handler can touch the stream, because on_timer reads the pointer under
  // the same mutex. It has to run before the stream is destroyed. The timer itself stays pending
  // and finds no step when it fires.
  void end() {
    std::lock_guard lock(mutex);
    stream = nullptr;
  }
  bool passed() {
    std::lock_guard lock(mutex);
    return fired;
  }

 private:
  // Both callers hold the mutex and have seen that no wait is pending; a std::mutex must not be
  // locked again here.
  void arm(runtime::TimePoint at) {
    armed = true;
    parked = runtime::ParkedTimer(at);
    timer.expires_at(at);
    // A weak reference: the timer goes with its client, whose end cancels
    // the wait, and a handler never keeps a client's state alive.
    timer.async_wait([weak = weak_from_this()](std::error_code ec) {
      if (auto self = weak.lock()) self->on_timer(ec);
    });
  }
  void on_timer(std::error_code ec) {
    std::lock_guard lock(mutex);
    armed = false;
    parked = {};
    if (ec || !stream) return;
    auto now = runtime::Clock::now();
    if (now < due) return arm(due);
    fired = true;
    // The pending read or write then ends with an error, which send_once_inner reports as a
    // time-out because `fired` is set.
    stream->cancel_io();
    // The due time is already past, so each further firing cancels again, until end() clears the
    // stream.
    arm(now + std::chrono::milliseconds(20));
  }

  std::mutex mutex;
  runtime::Timer timer;
  runtime::ParkedTimer parked;
  bool armed = false;
  platform::PipeEnd* stream = nullptr;
  runtime::TimePoint due{};
  bool fired = false;
};

namespace {

// One step of an exchange under the client's time limit.
class StepDeadline {
 public:
  StepDeadline(ClientDeadline& deadline, platform::PipeEnd& stream, runtime::Duration limit) : deadline_(deadline) {
    deadline_.begin(stream, limit);
  }
  ~StepDeadline() { deadline_.end(); }
  StepDeadline(const StepDeadline&) = delete;
  StepDeadline& operator=(const StepDeadline&) = delete;
  bool passed() { return deadline_.passed(); }

 private:
  ClientDeadline& deadline_;
};

// Opens the pipe with the client's opener, or connect_pipe.
asio::awaitable<IpcResult<std::unique_ptr<platform::ClientPipe>>> open_with(const PipeOpener& opener,
                                                                            std::string name) {
  // A supplied opener replaces connect_pipe whole, the check of the server included. It is used by
  // reference across the wait, so the caller keeps it alive.
  if (opener) co_return co_await opener(std::move(name));
  co_return co_await connect_pipe(std::move(name));
}

// One exchange; `written_whole` tells whether the request's frame went out whole.
asio::awaitable<IpcResult<IpcResponse>> send_once_inner(IpcClient& client, const IpcRequest& request,
                                                        bool& written_whole) {
  written_whole = false;
  // Done before the keeper exists: a request that cannot be put into text leaves the stream as it
  // was.
  HV_CO_TRY(text, format_ipc_request(request));
  HV_TRACE(kClientTarget, "sending request", request_field(request));
  // A stream dropped by an earlier exchange: the connection is gone.
  if (!client.stream) co_return ipc_fail(IpcError::Io(IoError::from_os(pipe::kErrorPipeNotConnected)));
  StreamKeeper keeper(client);
  if (!client.deadline) {
    // The timer outlives the task that made it.
    auto ex = runtime::io_executor(co_await asio::this_coro::executor);
    client.deadline = std::make_shared<ClientDeadline>(std::move(ex));
  }
  {
    // Writing and reading each get the full limit, so with a timeout of 5 s an exchange may take
    // about 10 s.
    StepDeadline step(*client.deadline, *client.stream, client.timeout);
    auto written = co_await write_message(*client.stream, *text);
    // Asked before the raw error is passed on, which would only tell that the wait was cancelled.
    // A write that completed just as the limit passed still counts as done.
    if (!written && step.passed()) co_return ipc_fail(IpcError::Connection("Write timeout"));
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  written_whole = true;
  IpcResult<std::string> received;
  {
    StepDeadline step(*client.deadline, *client.stream, client.timeout);
    received = co_await read_message(*client.stream);
    if (!received && step.passed()) co_return ipc_fail(IpcError::Connection("Read timeout"));
    if (!received) co_return std::unexpected(std::move(received.error()));
  }
  // The answer was read whole: the stream is in step for the next exchange.
  keeper.keep();
  // An answer in an unknown form fails this exchange but keeps the stream, since its frame was
  // read to the end.
  co_return parse_ipc_response(*received);
}

// Decides on the second try, which only a connection error can bring about. A request cut off
// before its frame was whole is sent again under any policy. One that went out whole may already
// have been carried out, and sending it again could run it twice, so that needs
// AfterConnectionError.
bool may_resend(const IpcClient& client, const IpcResult<IpcResponse>& result, bool written_whole) {
  if (result || !is_connection_error(result.error())) return false;
  return client.resend == ResendPolicy::AfterConnectionError || !written_whole;
}

asio::awaitable<IpcResult<IpcResponse>> send_request_inner(IpcClient& client, const IpcRequest& request) {
  bool written_whole = false;
  auto result = co_await send_once_inner(client, request, written_whole);
  if (may_resend(client, result, written_whole)) {
    HV_DEBUG(kClientTarget,
             fmt::format("Connection error detected, attempting to reconnect: {}", result.error().text()));
    // Takes the same route as the first connect, so connect_pipe checks the server of a lockdown
    // pipe anew. When it fails, the caller gets the error of the first try and this one is only
    // logged.
    auto reopened = co_await open_with(client.opener, client.pipe_name);
    if (!reopened) {
      HV_ERROR(kClientTarget, fmt::format("Failed to reconnect: {}", reopened.error().text()));
    } else {
      client.stream = std::move(*reopened);
      // send_once does not reconnect, which limits a request to two tries.
      result = co_await send_once(client, request);
    }
  }
  if (!result) HV_ERROR(kClientTarget, "send_request failed", {"error", result.error().text()});
  co_return result;
}

asio::awaitable<IpcResult<IpcClient>> connect_inner(std::string name, PipeOpener opener) {
  auto stream = co_await open_with(opener, name);
  if (!stream) {
    HV_ERROR(kClientTarget, "connect failed", {"error", stream.error().text()});
    co_return std::unexpected(std::move(stream.error()));
  }
  HV_INFO(kClientTarget, fmt::format("Connected to IPC server at '{}'", name));
  co_return IpcClient(std::move(*stream), name, kClientTimeout, std::move(opener));
}

}  // namespace

std::string pipe_path(std::string_view name) {
  if (name.starts_with(pipe::kPathPrefix)) return std::string(name);
  std::string path(pipe::kPathPrefix);
  path += name;
  return path;
}

// Expects the full path, as pipe_path() makes it; a bare name matches nothing. The answer decides
// whether connect_pipe checks who serves the pipe.
bool is_lockdown_pipe(std::string_view path) {
  static const std::array<std::string, 3> kLockdownPipes = {
      pipe_path("lockdown_lite_ipc"), pipe_path("lockdown_windows_service_ipc"), pipe_path("lockdown_notify_ipc")};
  for (const auto& p : kLockdownPipes)
    if (p == path) return true;
  return false;
}

// A fresh object hands out 50 ms, 100 ms and 200 ms, then nothing, which tells the caller to give
// up. These add up to 350 ms, so the count of retries ends the series well before the 5 s sum or
// the 60 s cap on one delay matters.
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

std::expected<std::unique_ptr<platform::ClientPipe>, IoError> open_pipe_once(std::string_view path,
                                                                             const asio::any_io_executor& executor) {
  // The security flags let the server learn who the client is but not act in its name; without
  // them Windows would by default let the server impersonate the client.
  auto opened = platform::named_pipes()->create_file(
      platform::to_utf16(path), pipe::kGenericRead | pipe::kGenericWrite, 0, pipe::kOpenExisting,
      pipe::kFlagOverlapped | pipe::kSecuritySqosPresent | pipe::kSecurityIdentification, executor);
  if (opened) return std::move(*opened);
  return std::unexpected(IoError::from_os(opened.error().win32_code().value_or(platform::kErrorGenFailure)));
}

asio::awaitable<std::expected<std::unique_ptr<platform::ClientPipe>, IoError>> open_pipe_with_retry(std::string path) {
  auto ex = runtime::without_span(co_await asio::this_coro::executor);
  BusyBackoff backoff;
  for (;;) {
    auto opened = open_pipe_once(path, ex);
    if (opened) co_return std::move(*opened);
    // Only a busy pipe, one with no free instance, is worth waiting for; a missing pipe or a
    // denied access is reported at once.
    if (opened.error().os_code() != pipe::kErrorPipeBusy) co_return std::unexpected(std::move(opened.error()));
    auto delay = backoff.next();
    // Delays used up: the busy error of the fourth and last try is the result.
    if (!delay) co_return std::move(opened);
    co_await runtime::sleep(*delay);
  }
}

asio::awaitable<IpcResult<std::unique_ptr<platform::ClientPipe>>> connect_pipe(std::string name) {
  auto path = pipe_path(name);
  HV_DEBUG(kClientTarget, "trying to connect to pipe", {"endpoint", name});
  auto opened = co_await open_pipe_with_retry(path);
  if (!opened) co_return ipc_fail(IpcError::Io(std::move(opened.error())));
  // Checked before the pipe is handed out: on refusal the handle goes with `opened`, and no
  // request is ever written to it.
  if (is_lockdown_pipe(path)) {
    if (auto checked = co_await verify_pipe_server(**opened); !checked)
      co_return std::unexpected(std::move(checked.error()));
  }
  HV_DEBUG(kClientTarget, "connected!", {"endpoint", name});
  co_return std::move(*opened);
}

asio::awaitable<IpcResult<IpcClient>> connect_ipc_client(std::string name) {
  // Empty, so that open_with uses connect_pipe; a named local, because g++ 12 destroys a temporary
  // class argument of a co_await call twice.
  PipeOpener system_pipes;
  co_return co_await connect_ipc_client(std::move(name), std::move(system_pipes));
}

asio::awaitable<IpcResult<IpcClient>> connect_ipc_client(std::string name, PipeOpener opener) {
  logging::Span span(logging::Level::Info, kClientTarget, "connect", {{"endpoint", name}});
  co_return co_await runtime::instrument(std::move(span), connect_inner(std::move(name), std::move(opener)));
}

asio::awaitable<IpcResult<IpcResponse>> send_once(IpcClient& client, const IpcRequest& request) {
  bool written_whole = false;
  co_return co_await send_once_inner(client, request, written_whole);
}

asio::awaitable<IpcResult<IpcResponse>> send_request(IpcClient& client, const IpcRequest& request) {
  if (!logging::enabled(logging::Level::Debug, kClientTarget)) co_return co_await send_request_inner(client, request);
  logging::Span span(logging::Level::Debug, kClientTarget, "send_request", {request_field(request)});
  if (span.is_disabled()) co_return co_await send_request_inner(client, request);
  co_return co_await runtime::instrument(std::move(span), send_request_inner(client, request));
}

asio::awaitable<IpcResult<IpcResponse>> IpcClient::send_lockdown_starting() {
  // send_request takes a reference, so the request lives in this coroutine's frame until the
  // exchange is over.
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
