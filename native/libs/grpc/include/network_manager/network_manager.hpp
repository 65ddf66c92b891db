// The one connection manager of a process: six client entries, the region
// and the HTTP client, behind one fair asynchronous lock.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "network_manager/client_wrappers.hpp"
#include "runtime/async_mutex.hpp"

namespace network_manager {

struct NetworkManager {
  std::optional<ClientWrapper<AssignmentKind>> assignment_client;
  std::optional<ClientWrapper<IntServerKind>> intserver_client;
  std::optional<ClientWrapper<EventKind>> event_client;
  std::optional<ClientWrapper<LockdownKind>> lockdown_client;
  std::optional<ClientWrapper<IamKind>> iam_client;
  std::optional<ClientWrapper<LisKind>> lis_client;
  HttpClient http_client;
  Region region = Region::EU;

  // A new manager with the clients its first init_clients could build.
  static asio::awaitable<NetworkManager> create();
  static asio::awaitable<NetworkManager> create(HttpClient http_client);

  // Rebuilds all six entries concurrently; never fails.
  asio::awaitable<void> init_clients();
  // Stores the region, then rebuilds all six entries.
  asio::awaitable<void> set_region(Region new_region);
  // New assignment tokens: a new slot and authenticated client; the previous
  // authenticated part stays when this fails. Tokens handed in while the
  // assignment entry is missing are kept for its next build.
  asio::awaitable<Result<void>> set_assignment_tokens(StoredToken access_token, StoredToken refresh_token);
  // The on-demand rebuild of one field.
  template <class Kind>
  asio::awaitable<void> reinitialize_client_with_tokens(std::optional<ClientWrapper<Kind>>& field);

  // Tokens waiting for an assignment entry (see set_assignment_tokens).
  struct PendingTokens {
    StoredToken access_token;
    StoredToken refresh_token;
  };
  std::optional<PendingTokens> pending_assignment_tokens;

 private:
  asio::awaitable<void> attach_pending_tokens();
};

using SharedNetworkManager = std::shared_ptr<runtime::AsyncLocked<NetworkManager>>;

// The process-wide manager, created on first use; never fails.
asio::awaitable<SharedNetworkManager> network_manager();

// Runs `operation(manager)` holding the manager's lock.
template <class F>
auto with_network_manager(F operation) -> decltype(operation(std::declval<NetworkManager&>())) {
  auto shared = co_await network_manager();
  auto guard = co_await shared->lock();
  co_return co_await operation(*guard);
}

}  // namespace network_manager

#include "network_manager/network_manager_inl.hpp"
