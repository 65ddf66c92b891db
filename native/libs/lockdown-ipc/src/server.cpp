// The server's run: its instance loops and the loop that starts a task per
// validated connection.
#include "lockdown_ipc/server.hpp"

#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "lockdown_ipc/client.hpp"
#include "lockdown_windows/process/info.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "server_parts.hpp"

namespace lockdown_ipc {

namespace {

constexpr const char* kServerTarget = "lockdown_ipc::server";
namespace pipe = platform::pipe;
using namespace server_detail;
using namespace std::chrono_literals;

// Sets the shutdown flag when a run ends in any way, cancellation included,
// so that no instance loop listens on after it.
class FlagOnExit {
 public:
  explicit FlagOnExit(ShutdownFlag flag) : flag_(std::move(flag)) {}
  ~FlagOnExit() { flag_->store(true); }
  FlagOnExit(const FlagOnExit&) = delete;
  FlagOnExit& operator=(const FlagOnExit&) = delete;

 private:
  ShutdownFlag flag_;
};

IpcError already_exists() { return IpcError::SecurityViolation("IPC Server already exists"); }

bool is_permission_denied(const IpcError& e) { return e.io() && e.io()->kind() == IoErrorKind::PermissionDenied; }

bool connected(platform::Dword code) {
  return code == 0 || code == pipe::kErrorPipeConnected || code == pipe::kErrorNoData;
}

// A replacement instance after a failed one: tried again with growing pauses
// until it exists or the server shuts down, so the pipe keeps a listener.
asio::awaitable<std::unique_ptr<platform::ServerPipe>> recreate_instance(const std::string& path,
                                                                         const ServerConfig& settings,
                                                                         asio::any_io_executor ex, ShutdownFlag flag,
                                                                         std::uint32_t instance_id) {
  runtime::Duration pause = 100ms;
  while (!flag->load()) {
    co_await runtime::sleep(pause);
    auto made = create_pipe_instance(path, settings, false, ex);
    if (made) co_return std::move(*made);
    HV_DEBUG(kServerTarget, "Pipe instance creation failed", {"instance_id", instance_id},
             {"error", made.error().text()});
    pause = std::min<runtime::Duration>(pause * 2, 5s);
  }
  co_return nullptr;
}

asio::awaitable<void> instance_loop_body(std::uint32_t id, std::string path, ServerConfig settings,
                                         ConnectionSender sender, SharedValidationCache cache, ShutdownFlag flag,
                                         FirstInstanceState first_state) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = runtime::io_executor(co_await asio::this_coro::executor);
  auto made = create_pipe_instance(path, settings, id == 0, ex);
  // The name may still be held by the instances of a run of this process
  // that was just stopped (its loops end within 100 ms): the first instance
  // is tried again for a second before the name counts as another's.
  for (int retry = 0; id == 0 && !made && is_permission_denied(made.error().current()) && retry < 10; ++retry) {
    co_await runtime::sleep(100ms);
    made = create_pipe_instance(path, settings, true, ex);
  }
  if (!made) {
    const IpcError& e = made.error().current();
    if (id == 0 && is_permission_denied(e)) {
      HV_ERROR(kServerTarget, "IPC Server already exists", {"error", e.io()->text()});
      if (first_state) first_state->settle(FirstInstance::AlreadyExists, already_exists());
      co_return;
    }
    HV_DEBUG(kServerTarget, "Pipe instance creation failed", {"instance_id", id}, {"error", made.error().text()});
    if (first_state) first_state->settle(FirstInstance::Failed, e);
    co_return;
  }
  if (first_state) first_state->settle(FirstInstance::Created);
  auto listening = std::move(*made);
  HV_DEBUG(kServerTarget, "Starting pipe instance loop", {"instance_id", id});
  while (!flag->load()) {
    auto outcome = co_await (listening->connect() || watch_shutdown(flag));
    if (outcome.index() == 1) break;
    auto code = std::get<0>(outcome);
    if (!connected(code)) {
      HV_ERROR(kServerTarget, "failed to accept client", {"err", IoError::from_os(code).text()});
      continue;
    }
    HV_DEBUG(kServerTarget, "Pipe instance accepted connection", {"instance_id", id});
    auto replacement = create_pipe_instance(path, settings, false, ex);
    if (!replacement) {
      HV_DEBUG(kServerTarget, "Pipe instance creation failed", {"instance_id", id},
               {"error", replacement.error().text()});
      listening.reset();  // the client is closed unserved
      listening = co_await recreate_instance(path, settings, ex, flag, id);
      if (!listening) break;
      continue;
    }
    auto client = std::exchange(listening, std::move(*replacement));
    runtime::spawn_detached(
        ex, accept_and_validate_client(std::move(client), path, settings.codesign_config, cache, sender, id),
        "accept_and_validate_client");
  }
  HV_DEBUG(kServerTarget, "Pipe instance loop ended", {"instance_id", id});
}

asio::awaitable<void> connection_task(PendingConnection connection, SharedRequestHandler handler, ShutdownFlag flag,
                                      ServerConfig settings) {
  co_await handle_client_requests(*connection.pipe, flag, std::move(handler), std::move(settings));
  // DisconnectNamedPipe drops what the client has not read yet (the answer to
  // a bad request, for one): the client gets a second to take it first.
  (void)co_await runtime::timeout(1s, connection.pipe->flush_file_buffers());
  if (auto d = connection.pipe->disconnect(); !d)
    HV_ERROR(kServerTarget, "failed to shutdown pipe instance", {"err", display(d.error())});
  connection.pipe.reset();
}

// Wakes the connection loop once the flag is set.
asio::awaitable<void> stop_watcher(ShutdownFlag flag, ConnectionSender sender) {
  co_await watch_shutdown(flag);
  (void)sender.send(PendingConnection{});
}

}  // namespace

namespace server_detail {

void FirstInstanceWatch::settle(FirstInstance outcome, std::optional<IpcError> error) {
  state_.store(outcome);
  std::optional<ListeningSignal> told;
  {
    std::lock_guard lock(mutex_);
    told.swap(listening_);
  }
  if (!told) return;
  IpcResult<void> result;
  if (error) result = ipc_fail(std::move(*error));
  (void)told->send(std::move(result));
}

asio::awaitable<void> watch_shutdown(ShutdownFlag flag) {
  while (!flag->load()) co_await runtime::sleep(100ms);
}

asio::awaitable<void> pipe_instance_loop(std::uint32_t instance_id, std::string path, ServerConfig settings,
                                         ConnectionSender sender, SharedValidationCache cache, ShutdownFlag flag,
                                         FirstInstanceState first_state) {
  logging::Span span(logging::Level::Debug, kServerTarget, "pipe_instance_loop",
                     {{"instance_id", instance_id}, {"pipe_name", path}});
  co_await runtime::instrument(std::move(span),
                               instance_loop_body(instance_id, std::move(path), std::move(settings), std::move(sender),
                                                  std::move(cache), std::move(flag), std::move(first_state)));
}

}  // namespace server_detail

ServerConfig ServerConfig::with_name(std::string name) {
  ServerConfig config;
  config.name = std::move(name);
  return config;
}

IpcServer::IpcServer(ServerConfig config)
    : config_(std::move(config)), shutdown_flag_(std::make_shared<std::atomic<bool>>(false)) {}

IpcServer new_ipc_server(std::string name) { return IpcServer(ServerConfig::with_name(std::move(name))); }

IpcResult<std::unique_ptr<platform::ServerPipe>> create_pipe_instance(const std::string& path,
                                                                      const ServerConfig& settings, bool first,
                                                                      const asio::any_io_executor& executor) {
  platform::NamedPipeSettings instance;
  instance.open_mode = pipe::kAccessDuplex | pipe::kFlagOverlapped | (first ? pipe::kFlagFirstPipeInstance : 0);
  instance.pipe_mode = pipe::kTypeByte | pipe::kReadmodeByte | pipe::kWait | pipe::kRejectRemoteClients;
  instance.max_instances = 2 * settings.instance_count;
  instance.out_buffer_size = 65536;
  instance.in_buffer_size = 65536;
  instance.default_timeout = 0;
  if (settings.security_descriptor) {
    auto descriptor = lockdown_windows::process::security_descriptor_from_sddl(*settings.security_descriptor);
    if (!descriptor) return ipc_fail(IpcError::SecurityDescriptor(display(descriptor.error())));
    // Copied into the call; the converted descriptor goes with this scope.
    instance.security_descriptor = std::move(*descriptor);
  }
  auto created = platform::named_pipes()->create_named_pipe(platform::to_utf16(path), instance, executor);
  if (!created) {
    HV_WARN(kServerTarget, "failed to create server", {"err", display(created.error())});
    return ipc_fail(IpcError::Io(IoError::from_os(created.error().win32_code().value_or(platform::kErrorGenFailure))));
  }
  HV_DEBUG(kServerTarget, "pipe instance created", {"pipe_name", path});
  return std::move(*created);
}

namespace {

// Starts the instance loops and serves connections until the flag is set.
// The loops and connections are the caller's, so that they are joined
// however this ends.
asio::awaitable<IpcResult<void>> serve_connections(const ServerConfig& config, const ShutdownFlag& flag,
                                                   const SharedRequestHandler& handler,
                                                   std::optional<ListeningSignal> listening,
                                                   std::vector<runtime::JoinHandle<void>>& loops,
                                                   std::vector<runtime::JoinHandle<void>>& connections) {
  const std::string path = pipe_path(config.name);
  auto ex = runtime::io_executor(co_await asio::this_coro::executor);
  // No structured binding: g++ 12 destroys those twice across a co_await.
  auto ends = runtime::mpsc::unbounded_channel<PendingConnection>();
  auto sender = std::move(ends.first);
  auto receiver = std::move(ends.second);
  auto cache = std::make_shared<ValidationCache>();
  auto first_state = std::make_shared<FirstInstanceWatch>(std::move(listening));
  for (std::uint32_t id = 0; id < config.instance_count; ++id) {
    auto loop_sender = sender;
    auto loop_cache = cache;
    auto loop_flag = flag;
    auto loop_state = id == 0 ? first_state : nullptr;
    auto loop = pipe_instance_loop(id, path, config, std::move(loop_sender), std::move(loop_cache),
                                   std::move(loop_flag), std::move(loop_state));
    loops.push_back(runtime::spawn(ex, std::move(loop)));
    if (id != 0) continue;
    co_await runtime::sleep(300ms);
    while (first_state->load() == FirstInstance::Pending) co_await runtime::sleep(50ms);
    // Another process owns the name: adding instances to its pipe would
    // let clients meant for it reach us, and ours reach it.
    if (first_state->load() == FirstInstance::AlreadyExists) co_return ipc_fail(already_exists());
  }
  runtime::spawn_detached(ex, stop_watcher(flag, sender), "stop_watcher");
  for (;;) {
    auto next = co_await receiver.recv();
    if (next && next->pipe) {
      connections.push_back(runtime::spawn(ex, connection_task(std::move(*next), handler, flag, config)));
    } else if (flag->load()) {
      break;
    }
    std::erase_if(connections, [](const auto& h) { return h.is_finished(); });
  }
  co_return IpcResult<void>{};
}

}  // namespace

// The run owns its configuration: it may outlive the server object that
// started it.
static asio::awaitable<IpcResult<void>> start_body(ServerConfig config, ShutdownFlag flag, SharedRequestHandler handler,
                                                   std::optional<ListeningSignal> listening) {
  HV_INFO(kServerTarget, "IPC server listening", {"endpoint", config.name});
  FlagOnExit stop_loops(flag);
  std::vector<runtime::JoinHandle<void>> connections;
  // Joined before the run ends, so no instance of a stopped run still waits
  // for a client under the name when the next run starts.
  std::vector<runtime::JoinHandle<void>> loops;
  IpcResult<void> result;
  std::exception_ptr ended_by;
  try {
    result = co_await serve_connections(config, flag, handler, std::move(listening), loops, connections);
  } catch (...) {
    ended_by = std::current_exception();
  }
  // However the run ended (an aborted run included), its loops and
  // connections see the flag and end before it does: none is left waiting
  // for a client, holding its pipe, when the program ends.
  flag->store(true);
  if (ended_by) co_await asio::this_coro::reset_cancellation_state();
  for (auto& loop : loops) (void)co_await loop.join();
  for (auto& connection : connections) (void)co_await connection.join();
  if (ended_by) std::rethrow_exception(ended_by);
  if (result) HV_INFO(kServerTarget, "IPC server shut down gracefully", {"endpoint", config.name});
  co_return result;
}

asio::awaitable<IpcResult<void>> IpcServer::start() const {
  std::optional<ListeningSignal> nobody;
  return start(std::move(nobody));
}

asio::awaitable<IpcResult<void>> IpcServer::start(std::optional<ListeningSignal> listening) const {
  logging::Span span(logging::Level::Info, kServerTarget, "start", {{"endpoint", config_.name}});
  ServerConfig config = config_;
  ShutdownFlag flag = shutdown_flag_;
  SharedRequestHandler handler = handler_;
  co_return co_await runtime::instrument(
      std::move(span), start_body(std::move(config), std::move(flag), std::move(handler), std::move(listening)));
}

}  // namespace lockdown_ipc
