// ProcessReviver: starts again the processes (or services) that a process
// monitor killed, from their recorded states.
#pragma once

#include <string>
#include <vector>

#include "lockdown_core/operation_handler.hpp"
#include "lockdown_windows/process/process_state.hpp"

namespace lockdown_core::handlers::windows {

using lockdown_windows::process::ProcessState;

// The records of the texts; a text that is no record is logged ("failed to
// deserialize process state" with `err` and the text's length in `proc`:
// the text may hold a command line and environment) and left out.
std::vector<ProcessState> decode_process_states(const std::vector<std::string>& texts);

class ProcessReviver final : public OperationHandler {
 public:
  explicit ProcessReviver(OperationDefinition definition) : definition_(std::move(definition)) {}

  // Starts every record's process, with the first explorer.exe as parent,
  // unless a copy of it runs already (a record has one copy of its own);
  // failures are logged, and Started is sent either way. The summary counts
  // every decoded record; a record whose copy runs counts as launched.
  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;

  HandlerKind kind() const override { return HandlerKind::ProcessReviver; }
  const OperationDefinition& definition() const override { return definition_; }

 private:
  OperationDefinition definition_;
};

}  // namespace lockdown_core::handlers::windows
