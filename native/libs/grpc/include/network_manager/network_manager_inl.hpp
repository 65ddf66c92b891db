/*
 * Rebuilds one client entry with the manager's HTTP client and region, then attaches waiting
 * tokens for the assignment kind.
 */
#pragma once

namespace network_manager {

template <class Kind>
asio::awaitable<void> NetworkManager::reinitialize_client_with_tokens(std::optional<ClientWrapper<Kind>>& field) {
  const Region current = region;
  co_await reinitialize_client<Kind>(field, http_client, current);
  if constexpr (std::is_same_v<Kind, AssignmentKind>) co_await attach_pending_tokens();
}

}  // namespace network_manager
