// The task blocker with its undo kind, and the update blocker: their Windows
// work runs in a COM worker task each.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "handlers/handler_base.hpp"
#include "lockdown_windows/task_scheduler.hpp"

namespace lockdown_core::handlers::windows {

// Switches off the enabled scheduled tasks whose author holds the computer's
// name, and on again at stop. One record of the tasks switched off serves
// every operation of the definition. Its undo is a TaskRestorer of the
// matching tasks enabled before the run, so a crash never leaves them off.
class TaskBlocker final : public DefinedHandler {
 public:
  explicit TaskBlocker(OperationDefinition definition)
      : DefinedHandler(HandlerKind::TaskBlocker, std::move(definition)) {}
  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
  asio::awaitable<Result<void>> stop(const ApplicableOperation& operation) override;
  asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_operation(
      const ApplicableOperation& operation, const DefinitionsByName& definitions) override;

 private:
  std::shared_ptr<lockdown_windows::task_scheduler::ScheduledTaskSet> tasks_ =
      std::make_shared<lockdown_windows::task_scheduler::ScheduledTaskSet>();
};

// Switches on the scheduled tasks of its paths; one deleted since is skipped.
class TaskRestorer final : public DefinedHandler {
 public:
  explicit TaskRestorer(OperationDefinition definition)
      : DefinedHandler(HandlerKind::TaskRestorer, std::move(definition)) {}
  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
};

// The body a COM worker task runs for the update blocker: pauses (true) or
// resumes automatic updates; a failure is its report's plain text.
asio::awaitable<std::expected<void, std::string>> set_updates_paused(bool paused);

// Pauses (block true) or resumes automatic updates. Its undo is an update
// blocker that puts back the pause state in force before the first of its
// runs, so undos taken in any order leave the state as it was.
class UpdateBlocker final : public DefinedHandler {
 public:
  explicit UpdateBlocker(OperationDefinition definition)
      : DefinedHandler(HandlerKind::UpdateBlocker, std::move(definition)) {}
  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
  asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_operation(
      const ApplicableOperation& operation, const DefinitionsByName& definitions) override;

 private:
  // Read by the first undo built; forgotten once an undo has run.
  std::optional<bool> paused_before_;
};

}  // namespace lockdown_core::handlers::windows
