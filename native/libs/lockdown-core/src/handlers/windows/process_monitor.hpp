// ProcessMonitor: while its operation runs only allowed programs run. run
// starts the monitor task (process_monitor_loop); stop ends that task and
// starts explorer.exe again when the task ended it; the rollback operation
// is a ProcessReviver of what the monitor is about to kill.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "handlers/windows/verification_thread.hpp"
#include "lockdown_core/operation_handler.hpp"
#include "lockdown_windows/process/process_state.hpp"
#include "lockdown_windows/process/snapshot.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"

namespace lockdown_core::handlers::windows {

using lockdown_windows::process::ProcessState;
using lockdown_windows::process::snapshot::Whitelist;

// What a test may shorten or stand in for; the defaults are the product's.
struct ProcessMonitorSettings {
  runtime::Duration interval = std::chrono::seconds(10);
  runtime::Duration explorer_recheck_wait = std::chrono::milliseconds(500);
  SignatureCheck signature_check;  // empty: validate_process_signature
};

// The three lists of a monitor operation.
struct MonitorLists {
  Whitelist whitelist;
  std::set<std::string> allowed_signers;
  std::set<std::string> allowed_unsigned_hashes;
};

using StopSender = runtime::broadcast::Sender<bool>;
using StopReceiver = runtime::broadcast::Receiver<bool>;

// What one monitor task tells its handler.
struct MonitorRun {
  std::atomic<bool> ended_explorer = false;
  std::atomic<bool> finished = false;
};

// The JSON texts of the records, in order; a record that cannot be written
// is logged ("failed to serialize process state") and left out.
std::vector<std::string> encode_process_states(const std::vector<ProcessState>& states);
// A record for the log: its image, the number of its arguments and the
// names of its environment variables (values and arguments may hold secrets).
std::string process_state_summary(const ProcessState& state);

// Whether a whitelist entry names the path: an entry with a root equals the
// whole path (as Windows paths), a bare name equals its file name (ASCII
// letters without regard to case).
bool is_whitelisted(const Whitelist& whitelist, const std::u16string& path);

// The monitor task: runs until its stop receiver yields, or it cannot go on.
asio::awaitable<void> process_monitor_loop(ApplicableOperation operation, MonitorLists lists, StopReceiver stop,
                                           ProcessMonitorSettings settings, std::shared_ptr<MonitorRun> run);

class ProcessMonitor final : public OperationHandler {
 public:
  explicit ProcessMonitor(OperationDefinition definition, ProcessMonitorSettings settings = {})
      : definition_(std::move(definition)), settings_(std::move(settings)) {}

  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
  asio::awaitable<Result<void>> stop(const ApplicableOperation& operation) override;
  asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_operation(
      const ApplicableOperation& operation, const DefinitionsByName& definitions) override;

  HandlerKind kind() const override { return HandlerKind::ProcessMonitor; }
  // Monitor tasks of this handler that have not ended yet.
  std::size_t running_tasks() const;
  const OperationDefinition& definition() const override { return definition_; }

 private:
  struct Running {
    StopSender stop;
    std::shared_ptr<MonitorRun> run;
  };
  Result<MonitorLists> read_lists(const ApplicableOperation& operation) const;

  OperationDefinition definition_;
  ProcessMonitorSettings settings_;
  // The tasks by operation id: a stop ends only its own operation's task.
  std::multimap<std::int64_t, Running> running_;
};

}  // namespace lockdown_core::handlers::windows
