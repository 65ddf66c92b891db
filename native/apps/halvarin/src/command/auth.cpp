/*
 * Reads and replaces the tokens that the shared network manager holds for its service clients. A
 * call gets the manager from the application state, takes its lock, and works on it until the
 * coroutine ends, so a refresh or a store cannot overlap other work done under the same lock.
 * Failures come back as plain text for the page, and a failed token read is also logged with its
 * cause.
 */
#include "command/auth.hpp"

#include <fmt/format.h>

#include "base/co_try.hpp"
#include "command/manager.hpp"
#include "logging/log.hpp"
#include "network_manager/network_manager.hpp"
#include "protocol_client/timestamp.hpp"

namespace app_lib::command {
namespace {

using network_manager::NetworkManager;
using network_manager::Service;
using network_manager::StoredToken;

// The log target used for token read failures.
constexpr std::string_view kWrappersTarget = "grpc::network_manager::client_wrappers";

// A strict RFC 3339 date-time with an offset, as a UTC instant; the
// parser's own text when it is not one.
std::expected<network_manager::UtcTime, std::string> parse_expiration(std::string_view text) {
  auto parsed = protocol::parse_timestamp_text(text);
  if (!parsed) return std::unexpected(std::string(parsed.error()));
  // A text can be a well-formed date-time and still name a moment outside what `UtcTime` holds, so
  // the conversion has a failure of its own.
  auto instant = network_manager::UtcTime::from_parts(parsed->seconds, parsed->nanos);
  if (!instant) return std::unexpected(std::string("input is out of range"));
  return *instant;
}

std::string not_authenticated(Service service) {
  return fmt::format("{} client is not authenticated", network_manager::label(service));
}

// The entry's access token, refreshed first when it has expired.
template <class Kind>
asio::awaitable<CommandResult> access_token_of(std::optional<network_manager::ClientWrapper<Kind>>& entry) {
  // A missing entry and an entry without authentication give different texts, so the page can tell
  // a client that was not built from one that has no tokens in use.
  if (!entry) co_return std::unexpected(fmt::format("no {} client exists", network_manager::label(Kind::service)));
  if (!entry->authenticated) co_return std::unexpected(not_authenticated(Kind::service));
  auto token = co_await network_manager::read_access_token(*entry->authenticated);
  if (!token) {
    // The cause goes to the log alone. The page gets the same text as for an entry without
    // authentication.
    HV_WARN(kWrappersTarget, "failed to get access token", {"err", token.error().plain_text()});
    co_return std::unexpected(not_authenticated(Kind::service));
  }
  // The token is serialized to text and parsed back so the answer is a JSON value rather than a
  // string holding JSON.
  co_return nlohmann::json::parse(network_manager::serialize_stored_token(*token));
}

// The entries have different template types, so the service is mapped to its member by a switch.
// The caller must already hold the manager's lock, since the entry is used across a suspension.
asio::awaitable<CommandResult> access_token_in(NetworkManager& manager, Service service) {
  switch (service) {
    case Service::Assignment: co_return co_await access_token_of(manager.assignment_client);
    case Service::Event: co_return co_await access_token_of(manager.event_client);
    case Service::Lockdown: co_return co_await access_token_of(manager.lockdown_client);
    case Service::IAM: co_return co_await access_token_of(manager.iam_client);
    case Service::LIS: co_return co_await access_token_of(manager.lis_client);
  }
  // Reached only by a value that is none of the cases above.
  co_return std::unexpected(not_authenticated(service));
}

}  // namespace

asio::awaitable<CommandResult> get_access_token(AppState& state, Service service) {
  auto manager = co_await manager_of(state);
  // The guard lives in the coroutine frame, so the lock stays held across the token read. It is
  // declared after `manager` and so is released before that handle goes.
  auto guard = co_await manager->lock();
  co_return co_await access_token_in(*guard, service);
}

asio::awaitable<CommandResult> set_assignment_service_refresh_token(AppState& state, std::string access_token,
                                                                    std::string access_token_expiration,
                                                                    std::string refresh_token,
                                                                    std::string refresh_token_expiration) {
  // Both dates are parsed before the lock is taken and before anything is stored, so a bad refresh
  // date cannot leave a new access token paired with the old refresh token.
  HV_CO_TRY(access_expiry, parse_expiration(access_token_expiration));
  HV_CO_TRY(refresh_expiry, parse_expiration(refresh_token_expiration));
  auto manager = co_await manager_of(state);
  auto guard = co_await manager->lock();
  // With no assignment entry the manager keeps the tokens for its next
  // build; either way they are kept once this returns.
  // Named, not temporaries: GCC 12 may destroy a temporary of a co_await
  // expression twice.
  StoredToken access{std::move(access_token), *access_expiry};
  StoredToken refresh{std::move(refresh_token), *refresh_expiry};
  auto stored = co_await guard->set_assignment_tokens(std::move(access), std::move(refresh));
  // `true` is answered only when the manager reports success; otherwise its plain text becomes the
  // rejection.
  if (!stored) co_return std::unexpected(stored.error().plain_text());
  co_return nlohmann::json(true);
}

}  // namespace app_lib::command
