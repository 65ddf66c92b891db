// A lockdown core in a process of its own, for the crash tests: its handlers
// mark what they change in a folder, so a test can kill the process
// mid-lockdown and see what the next start undoes.
//
//   crash-helper lockdown <data> <marks> <n>  start n operations, print "ready", wait to be killed
//   crash-helper restart <data> <marks>       roll back the leftover log, start the worker, exit
//   crash-helper churn <data> <marks>         start and stop operations until killed
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lockdown_core/lockdown_operations.hpp"
#include "lockdown_core/model.hpp"
#include "lockdown_core/recovery_log_settings.hpp"
#include "lockdown_core/startup_rollback.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace lockdown_core;

namespace {

fs::path marks;

void touch(const fs::path& path) { std::ofstream(path) << "1"; }

// Sets a value (creates applied-<id>); its rollback is a deleter with the negated id.
class MarkingSetter final : public OperationHandler {
 public:
  explicit MarkingSetter(OperationDefinition d) : definition_(std::move(d)) {}
  asio::awaitable<Result<void>> run(const ApplicableOperation& op) override {
    touch(marks / ("applied-" + std::to_string(op.id)));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> stop(const ApplicableOperation&) override { co_return Result<void>{}; }
  asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_operation(
      const ApplicableOperation& op, const DefinitionsByName&) override {
    ApplicableOperation undo;
    undo.id = -op.id;
    undo.definition_id = 16;
    undo.definition_name = "RegistryValueDeleter";
    undo.name = "undo " + std::to_string(op.id);
    co_return std::optional<ApplicableOperation>(undo);
  }
  HandlerKind kind() const override { return HandlerKind::RegistryIntegerValueSetter; }
  const OperationDefinition& definition() const override { return definition_; }

 private:
  OperationDefinition definition_;
};

// Deletes the value again (removes applied-<x>, creates undone-<x>).
class MarkingDeleter final : public OperationHandler {
 public:
  explicit MarkingDeleter(OperationDefinition d) : definition_(std::move(d)) {}
  asio::awaitable<Result<void>> run(const ApplicableOperation& op) override {
    const std::string undone = std::to_string(-op.id);
    fs::remove(marks / ("applied-" + undone));
    touch(marks / ("undone-" + undone));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> stop(const ApplicableOperation&) override { co_return Result<void>{}; }
  HandlerKind kind() const override { return HandlerKind::RegistryValueDeleter; }
  const OperationDefinition& definition() const override { return definition_; }

 private:
  OperationDefinition definition_;
};

HandlerRegistry marking_registry(const OperationConfig& config) {
  HandlerRegistry registry;
  for (const auto& [name, definition] : config.definitions) {
    if (definition.id == 9) registry[9] = std::make_shared<LockedHandler>(std::make_unique<MarkingSetter>(definition));
    if (definition.id == 16)
      registry[16] = std::make_shared<LockedHandler>(std::make_unique<MarkingDeleter>(definition));
  }
  return registry;
}

RecoveryLogLocation location(const fs::path& data) {
  RecoveryLogLocation l;
  l.name = "hv_recovery_log";
  l.folder = data;
  l.temp_fallback = false;
  l.passphrase = &settings::desktop_recovery_log_passphrase;
  l.work_factor = settings::kRecoveryLogWorkFactor;
  return l;
}

ApplicableOperation setter(std::int64_t id) {
  ApplicableOperation op;
  op.id = id;
  op.definition_id = 9;
  op.definition_name = "RegistryIntegerValueSetter";
  op.name = "set " + std::to_string(id);
  return op;
}

// The start-up of the core: rollback of the leftover log, then the worker.
asio::awaitable<SharedLockdownState> start_core(fs::path data) {
  auto context = std::make_shared<LockdownContext>();
  context->config = hardcoded_lockdown_config_or_empty();
  context->registry = marking_registry(context->config);
  auto leftover = co_await rollback_if_exists(location(data), context->registry);
  auto worker = spawn_recovery_log_worker(location(data), std::move(leftover.kept));
  if (!worker) std::exit(3);  // NOLINT(concurrency-mt-unsafe): the helper has nothing to end in order
  ErrorNotifier quiet = [](ApplicableOperation, std::string) -> asio::awaitable<NotifyOutcome> {
    co_return NotifyOutcome{};
  };
  co_return std::make_shared<LockdownState>(std::move(context), std::move(worker->sender), std::move(quiet));
}

asio::awaitable<int> lockdown(fs::path data, int count) {
  auto state = co_await start_core(data);
  for (int id = 1; id <= count; ++id) (void)co_await start_operation(state, setter(id));
  // Ready once every handler has run (each run waits for its undo to be on disk).
  for (int id = 1; id <= count; ++id)
    while (!fs::exists(marks / ("applied-" + std::to_string(id))))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

asio::awaitable<int> churn(fs::path data) {
  auto state = co_await start_core(data);
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::int64_t round = 1;; ++round) {
    for (std::int64_t id = 1; id <= 5; ++id) (void)co_await start_operation(state, setter(round * 10 + id));
    for (std::int64_t id = 1; id <= 5; ++id) (void)co_await stop_single_operation(state, setter(round * 10 + id));
  }
}

asio::awaitable<int> restart(fs::path data) {
  auto state = co_await start_core(data);
  state.reset();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): a fault aborts the helper, as a crash
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  const fs::path data = argv[2];
  marks = argv[3];
  auto rt = runtime::Runtime::create(2);
  if (!rt) return 2;
  int code = 2;
  if (mode == "lockdown" && argc == 5) code = (*rt)->block_on(lockdown(data, std::stoi(argv[4])));
  else if (mode == "churn") code = (*rt)->block_on(churn(data));
  else if (mode == "restart") code = (*rt)->block_on(restart(data));
  // Let the worker write what is queued before the process ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return code;
}
