/*
 * Default behaviour for operation handlers: stopping only reports the stop, and no rollback is
 * offered.
 */
#include "lockdown_core/operation_handler.hpp"

#include "handlers/conventions.hpp"
#include "logging/log.hpp"

namespace lockdown_core {

asio::awaitable<Result<void>> OperationHandler::stop(const ApplicableOperation& operation) {
  auto answer = co_await handlers::send_stopped(operation);
  // No answer becomes an IpcError, a refusal OperationFailed with the server's text.
  if (!answer) co_return fail(LockdownCoreError::IpcError{CarriedError(answer.error().current())});
  if (!answer->success) {
    HV_ERROR("lockdown_core::handler", "failed to stop operation", {"err", base::debug::of(answer->text)},
             {"operation", operation});
    co_return fail(LockdownCoreError::OperationFailed{answer->text.value_or("")});
  }
  co_return Result<void>{};
}

// An empty optional is a success without a rollback, not an error.
asio::awaitable<Result<std::optional<ApplicableOperation>>> OperationHandler::create_rollback_operation(
    const ApplicableOperation&, const DefinitionsByName&) {
  co_return std::optional<ApplicableOperation>{};
}

}  // namespace lockdown_core
