/*
 * Answers run, stop and the request for a rollback with the same failure at once, without reading
 * the operation or sending a notice.
 */
#include "handlers/placeholder_handler.hpp"

namespace lockdown_core::handlers {
namespace {

constexpr const char* kNotImplemented = "not implemented";

}  // namespace

asio::awaitable<Result<void>> PlaceholderHandler::run(const ApplicableOperation&) {
  co_return fail(LockdownCoreError::OperationFailed{kNotImplemented});
}

asio::awaitable<Result<void>> PlaceholderHandler::stop(const ApplicableOperation&) {
  co_return fail(LockdownCoreError::OperationFailed{kNotImplemented});
}

// Fails rather than returning an empty optional, which would be a success that carries no rollback
// operation.
asio::awaitable<Result<std::optional<ApplicableOperation>>>
PlaceholderHandler::create_rollback_operation(const ApplicableOperation&,
                                              const DefinitionsByName&) {
  co_return fail(LockdownCoreError::OperationFailed{kNotImplemented});
}

}  // namespace lockdown_core::handlers
