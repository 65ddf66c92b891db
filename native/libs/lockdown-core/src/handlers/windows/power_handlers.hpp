// The sleep blocker, the power-button blocker with its undo kind, and the
// power event monitor.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "handlers/handler_base.hpp"
#include "lockdown_windows/power_events.hpp"
#include "lockdown_windows/power_management.hpp"
#include "runtime/cancellation.hpp"

namespace lockdown_core::handlers::windows {

namespace power = lockdown_windows::power_management;

// Holds two power requests (system and display) that run sets and stop
// clears. When they cannot be made, the handler still exists and each run
// fails with "should be able to block sleep: ...".
class SleepBlocker final : public DefinedHandler {
 public:
  explicit SleepBlocker(OperationDefinition definition);
  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
  asio::awaitable<Result<void>> stop(const ApplicableOperation& operation) override;

 private:
  std::optional<power::PowerRequest> system_request_;
  std::optional<power::PowerRequest> display_request_;
  std::string construction_error_;
};

// Sets the lid, power-button and sleep-button actions to "do nothing"
// while it runs. The actions in force before the first run stay saved
// until stop writes them back; the rollback operation (a
// PowerButtonRestorer) carries them too, for a crash between run and stop.
class PowerButtonBlocker final : public DefinedHandler {
 public:
  explicit PowerButtonBlocker(OperationDefinition definition);
  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
  asio::awaitable<Result<void>> stop(const ApplicableOperation& operation) override;
  asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_operation(
      const ApplicableOperation& operation, const DefinitionsByName& definitions) override;

 private:
  std::optional<power::PowerButtonActions> saved_actions_;
  bool blocking_ = false;  // a run's zeros are in force; saved_actions_ holds what was before
  std::string construction_error_;
};

class PowerButtonRestorer final : public DefinedHandler {
 public:
  explicit PowerButtonRestorer(OperationDefinition definition)
      : DefinedHandler(HandlerKind::PowerButtonRestorer, std::move(definition)) {}
  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
};

// The stop flags of the runs whose monitor tasks still live, each with the
// token that wakes its task's wait.
class LiveStopFlags {
 public:
  void add(const power::StopFlag& flag, runtime::CancellationToken wake);
  // Sets every live flag, wakes its task and forgets the ended runs.
  void set_all();
  // Runs whose task has not ended.
  std::size_t live() const;

 private:
  struct Run {
    std::weak_ptr<std::atomic<bool>> flag;
    runtime::CancellationToken wake;
  };
  mutable std::mutex mutex_;
  std::vector<Run> runs_;
};

// Reports suspend, lid closing and a display or monitor going off as an
// Error of its operation, once per run. Each run has a stop flag of its own
// (a run soon after a stop never revives the old task or its poller); stop,
// and a failed Error notice, set the flags of every live run. A task waits
// for its next event or its stop, never for a slice of time: a wait cut by
// a timeout could take an event and drop it.
class PowerEventMonitor final : public DefinedHandler {
 public:
  explicit PowerEventMonitor(OperationDefinition definition)
      : DefinedHandler(HandlerKind::PowerEventMonitor, std::move(definition)) {}
  // The monitor tasks end with their handler: none is left waiting on the
  // process's power events once its core has gone.
  ~PowerEventMonitor() override { live_->set_all(); }
  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
  asio::awaitable<Result<void>> stop(const ApplicableOperation& operation) override;
  // Monitor tasks that have not ended.
  std::size_t running_tasks() const { return live_->live(); }

 private:
  std::shared_ptr<LiveStopFlags> live_ = std::make_shared<LiveStopFlags>();
};

}  // namespace lockdown_core::handlers::windows
