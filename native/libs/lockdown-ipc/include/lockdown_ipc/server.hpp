// The pipe server: keeps `instance_count` instances of one pipe listening,
// has each client that connects checked (codesign.hpp), then serves the
// client's requests one after another through the server's request handler,
// and closes connections that stay idle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "lockdown_ipc/codesign.hpp"
#include "lockdown_ipc/framing.hpp"
#include "lockdown_ipc/messages.hpp"
#include "platform/named_pipes.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"

namespace lockdown_ipc {

struct ServerConfig {
  std::string name = "ipc-server";
  // SDDL of every instance; none: the system's default security.
  std::optional<std::string> security_descriptor = std::string("D:(A;;GA;;;WD)");
  runtime::Duration idle_check_interval = std::chrono::seconds(15);
  runtime::Duration idle_timeout = std::chrono::seconds(60);
  CodesignConfig codesign_config = CodesignConfig::defaults();
  // Instances listening at once; the pipe allows twice as many in all.
  std::uint32_t instance_count = 10;

  // The default settings with this name: the only settings the system builds.
  static ServerConfig with_name(std::string name);
};

// Where a request came from: the process at the other end of its
// connection, when the pipe can tell.
struct RequestOrigin {
  std::optional<std::uint32_t> client_process_id;
};

// What a server hands its requests to. Shared by every connection, so it may
// run requests of different connections at the same time.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // An IpcResponse is sent unchanged; an IpcError is answered as
  // "Error:Operation handling error: " and its text.
  virtual asio::awaitable<IpcResult<IpcResponse>> handle_request(IpcRequest request) const = 0;
  // What the server calls: a handler that asks who sent a request
  // overrides this one, and wants_request_origin.
  virtual asio::awaitable<IpcResult<IpcResponse>> handle_request_from(IpcRequest request,
                                                                      RequestOrigin /*origin*/) const {
    return handle_request(std::move(request));
  }
  // Whether the origin is to be asked of the pipe (once per connection);
  // else every origin is unknown.
  virtual bool wants_request_origin() const { return false; }
};
using SharedRequestHandler = std::shared_ptr<const RequestHandler>;

using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

// Told once by a run of the server: success as soon as its first instance
// exists (a client may connect from then on), else the error that keeps the
// pipe from being served. Dropped untold when the run ends before.
using ListeningSignal = runtime::oneshot::Sender<IpcResult<void>>;

class IpcServer {
 public:
  explicit IpcServer(ServerConfig config);

  void set_request_handler(SharedRequestHandler handler) { handler_ = std::move(handler); }
  const ServerConfig& config() const { return config_; }

  // Serves the pipe until the shutdown flag is set and every connection has
  // ended. Cancelling it sets the flag, so its instance loops end within
  // 100 ms. Fails with SecurityViolation "IPC Server already exists" when
  // another process owns the pipe's name; then no instance listens.
  // `listening`, when given, is told when the first instance exists.
  asio::awaitable<IpcResult<void>> start(std::optional<ListeningSignal> listening) const;
  // The same with nobody to tell (not a coroutine: g++ 12 destroys a
  // defaulted class-type argument of a co_await call twice).
  asio::awaitable<IpcResult<void>> start() const;

  // Sets the shutdown flag.
  void shutdown() const { shutdown_flag_->store(true); }
  const ShutdownFlag& shutdown_flag() const { return shutdown_flag_; }

 private:
  ServerConfig config_;
  ShutdownFlag shutdown_flag_;
  SharedRequestHandler handler_;
};

IpcServer new_ipc_server(std::string name);

// One instance of the pipe at `path`, registered with `executor`; the first
// one carries the first-instance flag. SecurityDescriptor or Io on failure.
IpcResult<std::unique_ptr<platform::ServerPipe>> create_pipe_instance(const std::string& path,
                                                                      const ServerConfig& settings, bool first,
                                                                      const asio::any_io_executor& executor);

// The request loop of one validated connection; always ends without error.
asio::awaitable<void> handle_client_requests(platform::ServerPipe& connection, ShutdownFlag flag,
                                             SharedRequestHandler handler, ServerConfig settings);

}  // namespace lockdown_ipc
