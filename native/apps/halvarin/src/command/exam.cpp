/*
 * Saves a student's textual answer and asks the server whether the running version is deprecated.
 * Both commands get the shared network manager from the application state and make their server
 * call while holding its lock. A save runs in a bounded loop: each attempt classifies its failure,
 * and that class alone decides between another attempt and a final rejection. The version check
 * makes one call and passes its outcome straight on.
 */
#include "command/exam.hpp"

#include <fmt/format.h>

#include "command/manager.hpp"
#include "logging/log.hpp"
#include "server_calls/calls.hpp"
#include "server_calls/retry.hpp"

namespace app_lib::command {
namespace {

namespace answer = protocol::assignment::answer::v1;
namespace assignment = protocol::assignment::service::v1;
using network_manager::NetworkManager;

constexpr std::string_view kExamTarget = "app_lib::command::exam";
constexpr std::string_view kAppTarget = "app_lib::command::app";
// Counts attempts in total, not repeats after the first, so 2 allows one repeat. The retries
// inside the server call itself are not part of this number.
constexpr std::uint8_t MAX_SAVE_ATTEMPTS = 2;
constexpr std::string_view kNotAuthenticated = "Client not authenticated";

// Carries the failure of one attempt to the loop: `kind` picks the reaction, and `text` goes into
// the log and the rejection.
struct SaveAttemptError {
  enum class Kind { ConnectionFailed, NonRecoverable, AuthenticationFailed };
  Kind kind;
  std::string text;
};
using SaveAttempt = std::expected<void, SaveAttemptError>;

// Both parts are needed: the entry may be missing altogether, or present without tokens attached.
// The first test also guards the access to the second.
bool has_authenticated_assignment_client(const NetworkManager& manager) {
  return manager.assignment_client && manager.assignment_client->authenticated;
}

// Tokens handed in while the assignment entry was missing are kept by the
// manager; one rebuild attaches them before the save gives up.
asio::awaitable<bool> authenticated_assignment_client(NetworkManager& manager) {
  // A ready client returns at once, and with no kept tokens a rebuild could not help, so the
  // costly step is reached only when it may change the outcome. The caller must hold the manager's
  // lock, since the entry is replaced in place.
  if (has_authenticated_assignment_client(manager)) co_return true;
  if (!manager.pending_assignment_tokens) co_return false;
  HV_INFO(kExamTarget, "assignment client not authenticated, rebuilding it with the kept tokens");
  co_await manager.reinitialize_client_with_tokens<network_manager::AssignmentKind>(manager.assignment_client);
  // Whether the rebuild worked is read from the entry itself, by the same test as at the start.
  co_return has_authenticated_assignment_client(manager);
}

// One attempt under the manager's lock, the call's own retries included.
asio::awaitable<SaveAttempt> save_answer_attempt(network_manager::SharedNetworkManager manager,
                                                 const answer::SaveTextualAnswerRequest& request) {
  // The lock belongs to one attempt and is released when it ends, so other work waiting for the
  // manager can get in between two attempts. The request is held by reference and must outlive the
  // attempt; the awaiting caller's frame sees to that.
  auto guard = co_await manager->lock();
  if (!co_await authenticated_assignment_client(*guard))
    co_return std::unexpected(
        SaveAttemptError{SaveAttemptError::Kind::AuthenticationFailed, std::string(kNotAuthenticated)});
  auto saved = co_await server_calls::save_textual_answer_call(*guard, request);
  if (saved) {
    HV_DEBUG(kExamTarget, "Save request completed successfully");
    co_return SaveAttempt{};
  }
  const auto text = server_calls::display(saved.error());
  HV_WARN(kExamTarget, "Save request failed", {"error", text});
  // A retryable error is treated as a connection failure whatever its exact cause, and the rest
  // are final.
  const auto kind = server_calls::is_retryable(saved.error()) ? SaveAttemptError::Kind::ConnectionFailed
                                                              : SaveAttemptError::Kind::NonRecoverable;
  co_return std::unexpected(SaveAttemptError{kind, text});
}

// The lock is held across the whole call, its retries included.
asio::awaitable<server_calls::CallResult<assignment::CheckDeprecationResponse>> check_under_lock(
    network_manager::SharedNetworkManager manager, const assignment::CheckDeprecationRequest& request) {
  // `request` is a reference used across suspensions, so the caller has to keep it alive until
  // this is awaited to the end.
  auto guard = co_await manager->lock();
  co_return co_await server_calls::check_deprecation_call(*guard, request);
}

}  // namespace

// GCC takes asio's aligned frame allocation of these coroutines for a
// mismatched new/delete pair; the pair is asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<CommandResult> save_textual_answer_stream(AppState& state,
                                                          answer::SaveTextualAnswerRequest textual_answer) {
  HV_DEBUG(kExamTarget, "Attempting to save textual answer");
  auto manager = co_await manager_of(state);
  // The loop has no condition of its own: every outcome below either returns or, for a connection
  // failure with attempts left, continues.
  for (std::uint8_t attempt = 1;; ++attempt) {
    HV_DEBUG(kExamTarget, "Save attempt", {"attempt", static_cast<int>(attempt)});
    auto saved = co_await save_answer_attempt(manager, textual_answer);
    if (saved) {
      HV_INFO(kExamTarget, "Textual answer saved successfully");
      co_return nlohmann::json(true);
    }
    const auto& failure = saved.error();
    switch (failure.kind) {
      case SaveAttemptError::Kind::ConnectionFailed:
        HV_WARN(kExamTarget, "Connection error during save attempt", {"attempt", static_cast<int>(attempt)},
                {"error", failure.text});
        // `continue` applies to the loop, not the switch. Attempt 1 passes the test 1 < 2 and is
        // repeated at once, with no pause here; attempt 2 fails it, and the rejection reports 2
        // attempts.
        if (attempt < MAX_SAVE_ATTEMPTS) continue;
        HV_ERROR(kExamTarget, "Max retry attempts reached, giving up");
        co_return std::unexpected(
            fmt::format("Failed to save textual answer after {} attempts: {}", MAX_SAVE_ATTEMPTS, failure.text));
      case SaveAttemptError::Kind::NonRecoverable:
        HV_ERROR(kExamTarget, "Non-recoverable error", {"error", failure.text});
        co_return std::unexpected(fmt::format("Failed to save textual answer: {}", failure.text));
      case SaveAttemptError::Kind::AuthenticationFailed:
        // Not repeated, because the attempt has already tried to rebuild the client from any kept
        // tokens.
        HV_ERROR(kExamTarget, "Authentication error", {"error", failure.text});
        co_return std::unexpected(fmt::format("Authentication failed: {}", failure.text));
    }
  }
}

asio::awaitable<CommandResult> check_version_deprecation(AppState& state, std::int64_t exam_id,
                                                         std::string student_email) {
  // The digest's input holds the client identifier and is never logged.
  const auto request = assignment::make_check_deprecation_request(exam_id, student_email);
  // The request is complete before the manager is fetched and locked, so the lock is not held
  // while it is being built.
  auto manager = co_await manager_of(state);
  auto checked = co_await check_under_lock(std::move(manager), request);
  // A failed check rejects the call instead of answering `false`, so the page can tell an unknown
  // result from a version that is still supported.
  if (!checked) {
    HV_ERROR(kAppTarget, "check_deprecation", {"error", server_calls::display(checked.error())});
    co_return std::unexpected(server_calls::display(checked.error()));
  }
  const bool deprecated = checked->message.is_deprecated;
  HV_INFO(kAppTarget, "check_deprecation", {"is_deprecated", deprecated});
  co_return nlohmann::json(deprecated);
}

#pragma GCC diagnostic pop

}  // namespace app_lib::command
