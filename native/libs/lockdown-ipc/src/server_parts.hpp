// The parts of a server run that its modules share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "lockdown_ipc/server.hpp"
#include "runtime/mpsc.hpp"

namespace lockdown_ipc::server_detail {

// A validated connection on its way to the connection loop; an empty pipe
// tells the loop to look at the shutdown flag.
struct PendingConnection {
  std::unique_ptr<platform::ServerPipe> pipe;
  std::uint32_t instance_id = 0;
};
using ConnectionSender = runtime::mpsc::UnboundedSender<PendingConnection>;

// How the first instance of loop 0 came out, and the run's starter told of it.
enum class FirstInstance { Pending, Created, AlreadyExists, Failed };
class FirstInstanceWatch {
 public:
  explicit FirstInstanceWatch(std::optional<ListeningSignal> listening) : listening_(std::move(listening)) {}
  FirstInstance load() const { return state_.load(); }
  // Records the outcome; the starter hears success or `error`.
  void settle(FirstInstance outcome, std::optional<IpcError> error = std::nullopt);

 private:
  std::atomic<FirstInstance> state_{FirstInstance::Pending};
  std::mutex mutex_;
  std::optional<ListeningSignal> listening_;
};
using FirstInstanceState = std::shared_ptr<FirstInstanceWatch>;

asio::awaitable<void> pipe_instance_loop(std::uint32_t instance_id, std::string path, ServerConfig settings,
                                         ConnectionSender sender, SharedValidationCache cache, ShutdownFlag flag,
                                         FirstInstanceState first_state);

// The peer check of one accepted connection: it reaches the connection loop
// through `sender`, or is refused and closed.
asio::awaitable<void> accept_and_validate_client(std::unique_ptr<platform::ServerPipe> connection, std::string path,
                                                 CodesignConfig settings, SharedValidationCache cache,
                                                 ConnectionSender sender, std::uint32_t instance_id);

// Waits until `flag` is set, looking every 100 ms.
asio::awaitable<void> watch_shutdown(ShutdownFlag flag);

}  // namespace lockdown_ipc::server_detail
