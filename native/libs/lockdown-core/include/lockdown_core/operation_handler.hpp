// OperationHandler: the interface every handler kind implements. Its three
// operations, in this order, are run, stop and create_rollback_operation.
// Each is called while the caller holds the handler's lock (see
// handler_registry.hpp) and returns a coroutine that does nothing until it is
// awaited; the handler and the operation are borrowed until it completes.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>
#include "lockdown_core/model.hpp"

namespace lockdown_core {

// Carried (unprinted) by the error of a run that changed the machine before
// it failed, say a value written whose Started notice was refused: the
// run's rollback is kept for the stop and the next start.
struct MachineChanged {};

// Marks a failed run as one that changed the machine.
template <class T>
Result<T> after_change(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()).attach_opaque(MachineChanged{}));
  return result;
}

// Carried (unprinted) by the error of a run whose work on the machine all
// succeeded and that failed only because its Started notice was not
// delivered or was refused: the run has done its work. An undo marked so is
// done, and is not run again.
struct NoticeLost {};

template <class T>
Result<T> after_notice(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()).attach_opaque(NoticeLost{}));
  return result;
}

class OperationHandler {
 public:
  virtual ~OperationHandler() = default;

  virtual asio::awaitable<Result<void>> run(const ApplicableOperation& operation) = 0;
  // By default: tells the notify server that the operation stopped; fails
  // when the notice is not delivered (IpcError) or refused (OperationFailed).
  virtual asio::awaitable<Result<void>> stop(const ApplicableOperation& operation);
  // The operation that undoes `operation`, built from a definition found by
  // name among `definitions` (those of the configuration in force), or none.
  // By default none, at once.
  virtual asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_operation(
      const ApplicableOperation& operation, const DefinitionsByName& definitions);

  virtual HandlerKind kind() const = 0;
  // The definition the handler was made from (its own copy).
  virtual const OperationDefinition& definition() const = 0;
};

}  // namespace lockdown_core
