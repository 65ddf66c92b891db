// The frame of every server call: take the field's client (rebuilding an
// empty field once), run the action with retries, log the outcome.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "logging/log.hpp"
#include "network_manager/network_manager.hpp"
#include "runtime/task.hpp"
#include "server_calls/retry.hpp"
#include "server_calls/service_stubs.hpp"

namespace network_manager {

inline constexpr std::string_view kQueryTarget = "grpc::network_manager";

// Needs a debug_text overload for the message type T; the reply metadata is put into the same
// text.
template <class T>
std::string reply_debug_text(const server_calls::Response<T>& reply) {
  return server_calls::response_debug_text(reply.metadata, debug_text(reply.message));
}

namespace detail {

inline server_calls::Status no_client_available() {
  return server_calls::Status(server_calls::Code::Unavailable, "no client available");
}

// Steps 1 and 2 of every query: a field found empty is rebuilt once.
template <class Kind>
asio::awaitable<void> ensure_client(NetworkManager& manager, std::optional<ClientWrapper<Kind>>& field) {
  // A filled field is taken as it is, with no check of its connection. The rebuild reports no
  // error, so the field can still be empty afterwards and callers must test it again.
  if (field) co_return;
  HV_INFO(kQueryTarget, "client is none, reinitializing...", {"client", Kind::field_name});
  co_await manager.reinitialize_client_with_tokens<Kind>(field);
}

// Logs the outcome and hands it back unchanged, so every exit of run_query passes through here
// exactly once, after the retries and not per attempt.
template <class Result>
Result finish_query(Result outcome) {
  if (!outcome) {
    const auto& status = outcome.error();
    // Such a status gets a warning ahead of the error line below; the client entry itself is left
    // untouched.
    if (server_calls::should_reinitialize(status)) {
      HV_WARN(kQueryTarget, "request failed", {"err", display(status)});
    }
    HV_ERROR(kQueryTarget, "", {"error", display(status)});
  } else {
    HV_TRACE(kQueryTarget, "", logging::Field("return", reply_debug_text(*outcome), true));
  }
  return outcome;
}

// `client_of(entry)` gives the stub to call, or null for "no client".
template <class Kind, class ClientOf, class Action>
auto run_query(NetworkManager& manager, std::optional<ClientWrapper<Kind>>& field, ClientOf client_of, Action action)
    -> decltype(action(std::declval<const typename Kind::Stub&>())) {
  // Must come before client_of, which reads the entry. The caller keeps manager and field alive
  // and unshared until this coroutine ends, as with_network_manager does by holding the lock.
  co_await ensure_client<Kind>(manager, field);
  using Outcome = typename decltype(action(std::declval<const typename Kind::Stub&>()))::value_type;
  // The rebuild gave no entry: the action never runs and no retry is made, so the caller gets one
  // Unavailable at once.
  if (!field) co_return finish_query(Outcome(std::unexpected(no_client_available())));
  const typename Kind::Stub* client = co_await client_of(field);
  // The entry exists but lacks the wanted client, for example an assignment entry that has no
  // authenticated part yet.
  if (client == nullptr) co_return finish_query(Outcome(std::unexpected(no_client_available())));
  // The attempts work on a copy of the stub, not on the pointer into the entry.
  const typename Kind::Stub stub = *client;
  // Captures by reference are sound because action and stub live in this coroutine's frame, which
  // waits for the last attempt. Each retry calls action again, so it must be repeatable and must
  // not use up its own captures.
  auto attempt = [&action, &stub] { return action(stub); };
  auto policy = server_calls::unary_backoff_policy();
  // client_of is not run again between attempts: all of them use the same stub, and the token step
  // is not repeated.
  auto outcome = co_await server_calls::retry_with_backoff(policy, server_calls::is_retryable, std::move(attempt));
  co_return finish_query(std::move(outcome));
}

// The pointer leads into the entry and is valid only until the field is replaced or reset.
template <class Kind>
asio::awaitable<const typename Kind::Stub*> plain_client(std::optional<ClientWrapper<Kind>>& field) {
  if (!field) co_return nullptr;
  co_return &field->client;
}

// The token step: the assignment access token is made fresh first.
inline asio::awaitable<const server_calls::AssignmentServiceClient*> authenticated_assignment_client(
    std::optional<ClientWrapper<AssignmentKind>>& field) {
  // May suspend for a token renewal. A null record becomes a null client, which run_query turns
  // into "no client available".
  auto* record = co_await refresh_access_token(field);
  co_return record == nullptr ? nullptr : &record->client;
}

// An asio awaitable starts only when it is awaited, so inner has done nothing yet and its whole
// run, rebuild and retries included, falls under the span.
template <class Awaitable>
Awaitable in_span(std::string_view name, Awaitable inner) {
  logging::Span span(logging::Level::Debug, kQueryTarget, name);
  return runtime::instrument(std::move(span), std::move(inner));
}

}  // namespace detail

// Each action: (const Stub&) -> awaitable<CallResult<T>>, one call per run.
template <class Action>
auto query_unauthenticated_lockdown_client(NetworkManager& manager, Action action)
    -> decltype(action(std::declval<const server_calls::LockdownServiceClient&>())) {
  // Uses the entry's plain client, so no bearer token is sent even when the entry also has an
  // authenticated part.
  auto inner = detail::run_query<LockdownKind>(manager, manager.lockdown_client, detail::plain_client<LockdownKind>,
                                               std::move(action));
  co_return co_await detail::in_span("query_unauthenticated_lockdown_client", std::move(inner));
}

template <class Action>
auto query_unauthenticated_intserver_client(NetworkManager& manager, Action action)
    -> decltype(action(std::declval<const server_calls::IntServerServiceClient&>())) {
  auto inner = detail::run_query<IntServerKind>(manager, manager.intserver_client, detail::plain_client<IntServerKind>,
                                                std::move(action));
  co_return co_await detail::in_span("query_unauthenticated_intserver_client", std::move(inner));
}

// The token step runs before the first attempt.
template <class Action>
auto query_authenticated_assignment_client(NetworkManager& manager, Action action)
    -> decltype(action(std::declval<const server_calls::AssignmentServiceClient&>())) {
  // An entry without tokens fails here with Unavailable; there is no fallback to the plain client.
  auto inner = detail::run_query<AssignmentKind>(manager, manager.assignment_client,
                                                 detail::authenticated_assignment_client, std::move(action));
  co_return co_await detail::in_span("query_authenticated_assignment_client", std::move(inner));
}

}  // namespace network_manager
