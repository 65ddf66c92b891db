// The parts of a server run that its modules share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

// How the first instance of loop 0 came out.
enum class FirstInstance { Pending, Created, AlreadyExists, Failed };
using FirstInstanceState = std::shared_ptr<std::atomic<FirstInstance>>;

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
