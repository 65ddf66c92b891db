// The route of the updater's requests to the tool service: directly over
// its pipe, or through the relay program. The relay status in AppState
// remembers for the process whether the relay route is untried, works, or
// failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "app_state.hpp"
#include "command/relay.hpp"
#include "lockdown_ipc/framing.hpp"
#include "lockdown_ipc/messages.hpp"
#include "runtime/clock.hpp"

namespace app_lib::command {

inline constexpr std::string_view kToolServicePipe = "halvarin_toolbox_service_ipc";
// The longest a request may take on either route.
inline constexpr std::chrono::seconds kToolServiceTimeout{60};
inline constexpr std::string_view kRelayTimedOut = "toolbox request timed out";
inline constexpr std::string_view kRelayGone = "toolbox proxy stopped being available";

// The result of one attempt on one route.
struct ProxyOutcome {
  struct Answer {
    lockdown_ipc::IpcResponse response;
  };
  // No other route is tried.
  struct Failed {
    lockdown_ipc::IpcError error;
  };
  // The other route may do better.
  struct RouteFailed {
    lockdown_ipc::IpcError error;
  };
  struct RelayUnusable {};
  std::variant<Answer, Failed, RouteFailed, RelayUnusable> value;
};

// Where the routes lead; the program's own by default, tests point them
// elsewhere.
struct ToolServiceRoutes {
  std::string pipe = std::string(kToolServicePipe);
  // None: the relay beside the running program.
  std::optional<std::filesystem::path> relay_program;
  runtime::Duration timeout = kToolServiceTimeout;
};

// A byte outside 0..2 is logged, reset to Disabled and read as Disabled.
RelayStatus read_relay_status(std::atomic<std::uint8_t>& status);
void set_relay_status(std::atomic<std::uint8_t>& status, RelayStatus value);

// What one relay exchange amounts to.
ProxyOutcome judge_relay_exchange(const RelayExchange& exchange);

asio::awaitable<ProxyOutcome> proxied_request(lockdown_ipc::IpcRequest request, bool use_relay,
                                              ToolServiceRoutes routes);

// At most two attempts under the route rule; the tool service's response or
// one error.
asio::awaitable<lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>> send_to_tool_service(
    AppState& state, lockdown_ipc::IpcRequest request, ToolServiceRoutes routes);

}  // namespace app_lib::command
