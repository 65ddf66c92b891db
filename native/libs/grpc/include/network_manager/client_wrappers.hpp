// One client entry of the manager: a plain client and, once tokens were
// handed in, an authenticated client with what keeps its token fresh.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "network_manager/client_kinds.hpp"
#include "network_manager/error.hpp"
#include "network_manager/http_client.hpp"
#include "network_manager/token.hpp"

namespace network_manager {

template <class Kind>
struct AuthenticatedClient {
  typename Kind::Stub client;  // requests carry the bearer token
  StoredToken refresh_token;
  std::string client_id;
  TokenSlot access_token;
  HttpClient http_client;
  Region region;
};

template <class Kind>
struct ClientWrapper {
  typename Kind::Stub client;
  std::optional<AuthenticatedClient<Kind>> authenticated;
};

// The plain client over a new channel; a failure is logged ("failed to create
// client channel") and gives nothing.
template <class Kind>
asio::awaitable<std::optional<typename Kind::Stub>> create_client(Region region);

// The client over a new channel whose requests pass an interceptor holding
// `slot`; the error of the channel step unchanged.
template <class Kind>
asio::awaitable<base::Result<typename Kind::Stub, server_calls::ChannelError>> create_channel(Region region,
                                                                                              TokenSlot slot);

// The current access token, renewed first through the kind's refresh when it
// has expired (then stored into the slot).
template <class Kind>
asio::awaitable<Result<StoredToken>> read_access_token(AuthenticatedClient<Kind>& record);

template <class Kind>
asio::awaitable<Result<AuthenticatedClient<Kind>>> create_authenticated_client(StoredToken refresh_token,
                                                                               std::string client_id,
                                                                               TokenSlot access_token,
                                                                               const HttpClient& http_client,
                                                                               Region region);

template <class Kind>
asio::awaitable<std::optional<ClientWrapper<Kind>>> new_client_wrapper(Region region);

template <class Kind>
asio::awaitable<Result<void>> rebuild_client_wrapper(ClientWrapper<Kind>& entry, const HttpClient& http_client,
                                                     Region region);

// Takes the entry out of `field` and puts the built, rebuilt or unchanged
// entry back. Never fails; failures are logged.
template <class Kind>
asio::awaitable<void> reinitialize_client(std::optional<ClientWrapper<Kind>>& field, const HttpClient& http_client,
                                          Region region);

// Makes the assignment access token fresh before an assignment call; the
// entry's authenticated client, or nothing when it has none.
asio::awaitable<AuthenticatedClient<AssignmentKind>*> refresh_access_token(
    std::optional<ClientWrapper<AssignmentKind>>& entry);

// The templates are instantiated once, in client_wrappers.cpp, for each kind:
// `HV_NETWORK_MANAGER_KINDS(prefix)` lists them after `prefix` (`extern
// template` here, `template` there). `K` is a type: no parentheses around it.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define HV_NETWORK_MANAGER_KIND(prefix, K)                                                                        \
  prefix asio::awaitable<std::optional<K::Stub>> create_client<K>(Region);                                        \
  prefix asio::awaitable<base::Result<K::Stub, server_calls::ChannelError>> create_channel<K>(Region, TokenSlot); \
  prefix asio::awaitable<Result<StoredToken>> read_access_token<K>(AuthenticatedClient<K>&);                      \
  prefix asio::awaitable<Result<AuthenticatedClient<K>>> create_authenticated_client<K>(                          \
      StoredToken, std::string, TokenSlot, const HttpClient&, Region);                                            \
  prefix asio::awaitable<std::optional<ClientWrapper<K>>> new_client_wrapper<K>(Region);                          \
  prefix asio::awaitable<Result<void>> rebuild_client_wrapper<K>(ClientWrapper<K>&, const HttpClient&, Region);   \
  prefix asio::awaitable<void> reinitialize_client<K>(std::optional<ClientWrapper<K>>&, const HttpClient&, Region);
// NOLINTEND(bugprone-macro-parentheses)
#define HV_NETWORK_MANAGER_KINDS(prefix)          \
  HV_NETWORK_MANAGER_KIND(prefix, AssignmentKind) \
  HV_NETWORK_MANAGER_KIND(prefix, IntServerKind)  \
  HV_NETWORK_MANAGER_KIND(prefix, EventKind)      \
  HV_NETWORK_MANAGER_KIND(prefix, LockdownKind)   \
  HV_NETWORK_MANAGER_KIND(prefix, IamKind)        \
  HV_NETWORK_MANAGER_KIND(prefix, LisKind)

HV_NETWORK_MANAGER_KINDS(extern template)

}  // namespace network_manager
