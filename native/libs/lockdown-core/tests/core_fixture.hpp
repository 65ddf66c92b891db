// A lockdown core's state over fake handlers, a real recovery log in a
// private folder and a fake notify server.
#pragma once

#include <chrono>
#include <thread>

#include "base_test/eventually.hpp"
#include "fake_handlers.hpp"
#include "lockdown_core/lockdown_operations.hpp"
#include "lockdown_core/model.hpp"
#include "logging/capture.hpp"
#include "recovery_fixture.hpp"

namespace lockdown_core::testing {

struct FakeNotifyServer {
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, std::string>> errors;
  NotifyOutcome answer;

  ErrorNotifier notifier() {
    return [this](ApplicableOperation op, std::string text) -> asio::awaitable<NotifyOutcome> {
      std::lock_guard lock(mutex);
      errors.emplace_back(op.id, std::move(text));
      co_return answer;
    };
  }
  std::vector<std::pair<std::int64_t, std::string>> received() {
    std::lock_guard lock(mutex);
    return errors;
  }
};

inline constexpr base_test::Eventually eventually{std::chrono::seconds(5)};

// The watchdogs started so far: spans named "watchdog_task".
inline std::size_t watchdogs_started(logging::LogCapture& cap) {
  std::size_t n = 0;
  for (const auto& span : cap->spans()) n += span.name == "watchdog_task";
  return n;
}

// An operation of one of the built-in definitions, by definition id.
inline ApplicableOperation operation_of(std::int64_t id, std::int64_t definition_id, bool admin = false) {
  ApplicableOperation op;
  op.id = id;
  op.definition_id = definition_id;
  op.name = "operation " + std::to_string(id);
  op.is_enabled = true;
  op.require_administrator = admin;
  return op;
}

// The rollback the fake setter (definition 9) builds: a value deleter (16)
// with the negated id.
inline Result<std::optional<ApplicableOperation>> deleter_rollback(const ApplicableOperation& op) {
  auto rollback = operation_of(-op.id, 16);
  rollback.name = "undo " + std::to_string(op.id);
  return std::optional<ApplicableOperation>(rollback);
}

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() {
    fakes.script(9).rollback = deleter_rollback;
    auto worker = spawn_recovery_log_worker(folder.location());
    if (!worker) std::abort();
    log_path = worker->path;
    log_finished = worker->finished;
    auto context =
        std::make_shared<LockdownContext>(LockdownContext{hardcoded_lockdown_config_or_empty(), fakes.registry});
    state = std::make_shared<LockdownState>(context, std::move(worker->sender), notify.notifier());
  }
  // The worker thread may still hold wake-ups for tasks of the runtime, so
  // it ends first: the tasks finish and drop their senders, then the worker
  // drains its queue, and only then does the runtime go.
  ~CoreTest() override {
    state.reset();
    log_finished.wait_for(std::chrono::seconds(10));
    rt->shutdown();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt->block_on(std::move(task));
  }
  std::vector<ApplicableOperation> logged() {
    return find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase).value();
  }
  // Lets the worker finish what is queued: ends it and waits.
  void end_worker() {
    state->recovery_log_sender.reset();
    ASSERT_EQ(log_finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  RecoveryFolder folder;
  FakeRegistry fakes;
  FakeNotifyServer notify;
  std::unique_ptr<runtime::Runtime> rt = make_runtime(4);
  fs::path log_path;
  std::shared_future<void> log_finished;
  SharedLockdownState state;
};

}  // namespace lockdown_core::testing
