// bench-deps: lockdown-core
// The lockdown core's own costs: one recovery-log update (serialise, age
// encryption with a fresh scrypt derivation, write to a new file, flush,
// rename over the log) for a log of 1, 20 and 100 operations, beside the
// floor of writing the same plaintext unencrypted the same way; and the
// whole run-then-stop of the 20 built-in operations through the request
// handler with no-op handlers (administrator flags cleared so that every
// operation runs in this one core), the recovery log included, beside the
// same with the real handlers on a seeded simulated machine (the process
// monitor a no-op there, its own benchmark is bench/process_monitor.cpp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "../native/libs/lockdown-core/src/handlers/conventions.hpp"
#include "bench_support.hpp"
#include "lockdown_core/lockdown_handler.hpp"
#include "lockdown_core/recovery_log_settings.hpp"
#include "lockdown_model/default_operations.hpp"
#include "platform/sim/test_machine.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lockdown_core;
using namespace lockdown_model;

fs::path bench_folder() {
  static fs::path folder = [] {
    char tmpl[] = "/tmp/hv-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return folder;
}

// The log's own way of replacing its file: new file, flush, rename.
void replace(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  fs::path fresh = path;
  fresh += ".new";
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) || ::fsync(fd) != 0) std::abort();
  ::close(fd);
  if (::rename(fresh.c_str(), path.c_str()) != 0) std::abort();
}

std::vector<ApplicableOperation> logged_operations(std::size_t count) {
  auto config = hardcoded_lockdown_config_or_empty();
  std::vector<ApplicableOperation> out;
  while (out.size() < count)
    for (const auto& [id, op] : config.operations) {
      if (out.size() == count) break;
      auto rollback = op;
      rollback.id = -static_cast<std::int64_t>(out.size() + 1);
      out.push_back(std::move(rollback));
    }
  return out;
}

void BM_LogUpdate_Encrypted(benchmark::State& st) {
  const auto operations = logged_operations(static_cast<std::size_t>(st.range(0)));
  const fs::path path = bench_folder() / "encrypted";
  for (auto _ : st) {
    auto bytes =
        encode_recovery_log(operations, &settings::desktop_recovery_log_passphrase, settings::kRecoveryLogWorkFactor);
    replace(path, bytes->data(), bytes->size());
  }
}

void BM_LogUpdate_Plain(benchmark::State& st) {
  const auto operations = logged_operations(static_cast<std::size_t>(st.range(0)));
  const fs::path path = bench_folder() / "plain";
  for (auto _ : st) {
    std::string json;
    (void)protocol::lockdown::lifecycle::v1::write_applicable_operations_json(operations, json);
    replace(path, reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  }
}

// A handler that does nothing; the six rollback kinds build an undo, unless
// it stands in for one kind among real handlers (whose value deleter would
// refuse that undo).
class NoopHandler final : public OperationHandler {
 public:
  NoopHandler(HandlerKind kind, OperationDefinition d, bool builds_undo = true)
      : kind_(kind), definition_(std::move(d)), builds_undo_(builds_undo) {}
  asio::awaitable<Result<void>> run(const ApplicableOperation&) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> stop(const ApplicableOperation&) override { co_return Result<void>{}; }
  asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_operation(
      const ApplicableOperation& op, const DefinitionsByName&) override {
    if (!builds_undo_) co_return std::optional<ApplicableOperation>{};
    if (kind_ != HandlerKind::RegistryIntegerValueSetter && kind_ != HandlerKind::RegistrySetStringValue &&
        kind_ != HandlerKind::ServiceStarter && kind_ != HandlerKind::ServiceStopper &&
        kind_ != HandlerKind::UpdateBlocker && kind_ != HandlerKind::ProcessMonitor)
      co_return std::optional<ApplicableOperation>{};
    auto undo = op;
    undo.id = -op.id;
    undo.definition_id = 16;  // a value deleter: its run does nothing here either
    co_return std::optional<ApplicableOperation>(std::move(undo));
  }
  HandlerKind kind() const override { return kind_; }
  const OperationDefinition& definition() const override { return definition_; }

 private:
  HandlerKind kind_;
  OperationDefinition definition_;
  bool builds_undo_;
};

HandlerRegistry noop_registry(const OperationConfig& config) {
  HandlerRegistry registry;
  // Not a structured binding: clang-tidy-16's optional check crashes on one.
  for (const auto& entry : config.definitions)
    if (auto kind = handler_kind_for_name(entry.first))
      registry[entry.second.id] = std::make_shared<LockedHandler>(std::make_unique<NoopHandler>(*kind, entry.second));
  return registry;
}

asio::awaitable<void> run_then_stop(std::shared_ptr<LockdownHandler> handler, std::vector<ApplicableOperation> ops) {
  for (const auto& op : ops) (void)co_await handler->handle_request(lockdown_ipc::IpcRequest::run_operation(op));
  for (const auto& op : ops) (void)co_await handler->handle_request(lockdown_ipc::IpcRequest::stop_operation(op));
}

// The real handlers, with a no-op in place of the process monitor.
HandlerRegistry real_registry(const OperationConfig& config) {
  auto registry = handler_registry_from_definitions(config);
  // Not a structured binding: clang-tidy-16's optional check crashes on one.
  for (const auto& entry : config.definitions)
    if (auto kind = handler_kind_for_name(entry.first); kind == HandlerKind::ProcessMonitor)
      registry[entry.second.id] =
          std::make_shared<LockedHandler>(std::make_unique<NoopHandler>(*kind, entry.second, false));
  return registry;
}

void run_then_stop_with(benchmark::State& st, HandlerRegistry (*make_registry)(const OperationConfig&)) {
  auto rt = std::move(runtime::Runtime::create(4).value());
  auto config = hardcoded_lockdown_config_or_empty();
  std::vector<ApplicableOperation> ops;
  // The enabled ones, as a lockdown starts them (the virtual-machine check
  // is off in the built-in configuration).
  for (auto& [id, op] : config.operations) {
    if (!op.is_enabled) continue;
    op.require_administrator = false;
    ops.push_back(op);
  }
  RecoveryLogLocation location;
  location.name = "bench_recovery_log";
  location.folder = bench_folder();
  location.passphrase = &settings::desktop_recovery_log_passphrase;
  location.work_factor = settings::kRecoveryLogWorkFactor;
  for (auto _ : st) {
    auto worker = spawn_recovery_log_worker(location);
    auto context = std::make_shared<LockdownContext>();
    context->config = config;
    context->registry = make_registry(config);
    ErrorNotifier quiet = [](ApplicableOperation, std::string) -> asio::awaitable<NotifyOutcome> {
      co_return NotifyOutcome{};
    };
    LockdownHandlerParts parts;
    parts.pipe_name = "lockdown_lite_ipc";
    parts.state = std::make_shared<LockdownState>(context, std::move(worker->sender), std::move(quiet));
    auto handler = std::make_shared<LockdownHandler>(std::move(parts));
    rt->block_on(run_then_stop(handler, ops));
    // Done when every undo has run and the worker has written the last state.
    handler.reset();
    worker->finished.wait();
  }
  rt->shutdown();
}

void BM_RunThenStopBuiltIn(benchmark::State& st) { run_then_stop_with(st, noop_registry); }

void BM_RunThenStopBuiltInRealHandlers(benchmark::State& st) {
  platform::sim::TestMachine machine;
  // Every notice is answered at once, as the desktop program's notify server does.
  handlers::ScopedNotificationSender answered(
      [](ApplicableOperation, lockdown_ipc::OperationStatus) -> asio::awaitable<handlers::NotifyAnswer> {
        co_return lockdown_ipc::IpcResponse::Success();
      });
  run_then_stop_with(st, real_registry);
}

BENCHMARK(BM_LogUpdate_Encrypted)->Arg(1)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogUpdate_Plain)->Arg(1)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunThenStopBuiltIn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunThenStopBuiltInRealHandlers)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_summary(const bench_support::FigureReporter& runs) {
  std::printf("\nrecovery-log update, encrypted beside the unencrypted floor (real time):\n");
  for (const char* n : {"1", "20", "100"}) {
    auto enc = runs.time(std::string("BM_LogUpdate_Encrypted/") + n);
    auto plain = runs.time(std::string("BM_LogUpdate_Plain/") + n);
    if (!enc || !plain) continue;
    std::printf("  %3s operations: %8.3f ms encrypted, %8.3f ms plain, x%.1f\n", n, *enc, *plain,
                *plain > 0 ? *enc / *plain : 0.0);
  }
  auto whole = runs.time("BM_RunThenStopBuiltIn/real_time");
  auto real = runs.time("BM_RunThenStopBuiltInRealHandlers/real_time");
  if (whole)
    std::printf("run-then-stop of the 20 built-in operations, no-op handlers: %.1f ms (goal: under 1000 ms)\n", *whole);
  if (real && whole)
    std::printf(
        "the same with the real handlers on the simulated machine: %.1f ms, x%.1f the no-op handlers "
        "(goal: under 1000 ms)\n",
        *real, *whole > 0 ? *real / *whole : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int status = bench_support::run_benchmarks(argc, argv, bench_support::Clock::Real, print_summary);
  std::filesystem::remove_all(bench_folder());
  return status;
}
