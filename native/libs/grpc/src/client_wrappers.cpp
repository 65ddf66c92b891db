/*
 * Connects the stub of each service kind, keeps its access token current, and rebuilds both on
 * request. reinitialize_client takes an entry out of its field and passes it to
 * rebuild_client_wrapper, which replaces the plain stub first and then the authenticated record.
 * That record comes from create_authenticated_client, which opens a channel with an auth
 * interceptor and settles the token through read_access_token before handing the record out. The
 * interceptor and the record get copies of one TokenSlot.
 */
#include "network_manager/client_wrappers.hpp"

#include "base/co_try.hpp"
#include "logging/log.hpp"
#include "network_manager/refresh.hpp"
#include "server_calls/connect_channel.hpp"

namespace network_manager {
namespace {

constexpr std::string_view kManagerTarget = "grpc::network_manager";
constexpr std::string_view kWrappersTarget = "grpc::network_manager::client_wrappers";

// The kind selects the refresh call at compile time, so the other branch is never instantiated for
// it.
template <class Kind>
asio::awaitable<Result<StoredToken>> refresh(AuthenticatedClient<Kind>& record) {
  if constexpr (Kind::refreshes_by_rpc) {
    co_return co_await box_refresh_token_rpc(record);
  } else {
    co_return co_await box_refresh_future(record);
  }
}

}  // namespace

// A failed connection is logged here and becomes nullopt, so callers get no error to pass on. The
// stub has no interceptor, unlike the one from create_channel.
template <class Kind>
asio::awaitable<std::optional<typename Kind::Stub>> create_client(Region region) {
  auto uri = server_uri(Kind::service, region);
  auto channel = co_await server_calls::connect_channel(std::move(uri.uri));
  if (!channel) {
    HV_ERROR(kManagerTarget, "failed to create client channel", {"err", channel.error().plain_text()},
             {"client", Kind::field_name}, {"region", label(region)});
    co_return std::nullopt;
  }
  co_return typename Kind::Stub(std::move(*channel));
}

// Returns the channel error to the caller instead of logging it, and puts the auth interceptor
// over the channel before the stub is made.
template <class Kind>
asio::awaitable<base::Result<typename Kind::Stub, server_calls::ChannelError>> create_channel(Region region,
                                                                                              TokenSlot slot) {
  auto uri = server_uri(Kind::service, region);
  HV_CO_TRY(channel, co_await server_calls::connect_channel(std::move(uri.uri)));
  co_return typename Kind::Stub(channel->with_interceptor(auth_interceptor(std::move(slot))));
}

// A token that has not expired is returned without any call. Otherwise the renewed token goes into
// the record's slot before it is returned; when the refresh fails, the slot keeps its old token
// and the caller gets the error.
template <class Kind>
asio::awaitable<Result<StoredToken>> read_access_token(AuthenticatedClient<Kind>& record) {
  auto current = record.access_token.read();
  if (!token_expired(current)) co_return current;
  HV_CO_TRY(renewed, co_await refresh(record));
  record.access_token.replace(*renewed);
  co_return std::move(*renewed);
}

template <class Kind>
asio::awaitable<Result<AuthenticatedClient<Kind>>> create_authenticated_client(StoredToken refresh_token,
                                                                               std::string client_id,
                                                                               TokenSlot access_token,
                                                                               const HttpClient& http_client,
                                                                               Region region) {
  // A separate copy goes to the interceptor because access_token itself is moved into the record
  // further down.
  TokenSlot interceptor_slot = access_token;
  auto client = co_await create_channel<Kind>(region, std::move(interceptor_slot));
  if (!client) {
    // The text has to be taken before the error is moved from in the next statement.
    const std::string message = client.error().plain_text();
    co_return std::unexpected(std::move(client.error()).change_context(Error{message}));
  }
  AuthenticatedClient<Kind> record{
      std::move(*client), std::move(refresh_token), std::move(client_id), std::move(access_token), http_client, region};
  // A record leaves this function only with a token that passed the expiry check or was just
  // renewed, so a failed refresh fails the whole creation.
  HV_CO_TRY_VOID(co_await read_access_token(record));
  co_return std::move(record);
}

template <class Kind>
asio::awaitable<std::optional<ClientWrapper<Kind>>> new_client_wrapper(Region region) {
  auto client = co_await create_client<Kind>(region);
  if (!client) co_return std::nullopt;
  co_return ClientWrapper<Kind>{std::move(*client), std::nullopt};
}

// Success does not mean that something was replaced: when no stub can be made, the entry stays as
// it was and the result is still success. An error concerns the authenticated part alone, and by
// then the new plain stub is already in place.
template <class Kind>
asio::awaitable<Result<void>> rebuild_client_wrapper(ClientWrapper<Kind>& entry, const HttpClient& http_client,
                                                     Region region) {
  auto client = co_await create_client<Kind>(region);
  if (!client) {
    HV_WARN(kWrappersTarget, "failed to reinit client");
    co_return Result<void>{};
  }
  entry.client = std::move(*client);
  auto old = std::exchange(entry.authenticated, std::nullopt);
  if (!old) co_return Result<void>{};
  // These are copies, so that old is still whole if it has to be put back.
  StoredToken refresh_token = old->refresh_token;
  std::string client_id = old->client_id;
  TokenSlot access_token = old->access_token;
  auto rebuilt = co_await create_authenticated_client<Kind>(std::move(refresh_token), std::move(client_id),
                                                            std::move(access_token), http_client, region);
  if (!rebuilt) {
    // The previous credentials stay usable rather than being lost.
    entry.authenticated = std::move(old);
    co_return std::unexpected(std::move(rebuilt.error()));
  }
  entry.authenticated = std::move(*rebuilt);
  co_return Result<void>{};
}

template <class Kind>
asio::awaitable<void> reinitialize_client(std::optional<ClientWrapper<Kind>>& field, const HttpClient& http_client,
                                          Region region) {
  // The field is empty while the rebuild is awaited, so a wait abandoned midway leaves it empty. A
  // rebuild that returns an error is only logged, and the entry goes back either way.
  auto entry = std::exchange(field, std::nullopt);
  if (!entry) {
    auto created = co_await new_client_wrapper<Kind>(region);
    field = std::move(created);
    co_return;
  }
  auto rebuilt = co_await rebuild_client_wrapper<Kind>(*entry, http_client, region);
  if (!rebuilt) {
    HV_ERROR(kWrappersTarget, "failed to reinitialize client", {"err", rebuilt.error().plain_text()});
  }
  field = std::move(entry);
}

// Null means that there is no authenticated record, not that the refresh failed: after a failed
// refresh the record is still returned with its old token. The pointer leads into entry and is
// valid only while that record stays in place.
asio::awaitable<AuthenticatedClient<AssignmentKind>*> refresh_access_token(
    std::optional<ClientWrapper<AssignmentKind>>& entry) {
  if (!entry || !entry->authenticated) co_return nullptr;
  auto token = co_await read_access_token(*entry->authenticated);
  if (!token) HV_ERROR(kWrappersTarget, "failed to refresh access token!", {"err", token.error().plain_text()});
  HV_INFO(kWrappersTarget, "tried to refresh token!");
  co_return &*entry->authenticated;
}

HV_NETWORK_MANAGER_KINDS(template)

}  // namespace network_manager
