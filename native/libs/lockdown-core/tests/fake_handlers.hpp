// Test doubles of operation handlers: each records its calls in a shared
// journal and does what its script says (succeed, fail, throw, wait).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lockdown_core/handler_registry.hpp"
#include "lockdown_core/model.hpp"
#include "lockdown_ipc/framing.hpp"
#include "runtime/time.hpp"

namespace lockdown_core::testing {

struct Journal {
  mutable std::mutex mutex;
  std::vector<std::string> calls;  // "run 7", "run end 7", "stop 7", "rollback 7"

  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::size_t count(const std::string& call) const {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

// What a call does: nothing (success), a failure, a fault, or a pause first.
struct Script {
  std::function<Result<void>(const ApplicableOperation&)> run = [](const auto&) { return Result<void>{}; };
  std::function<Result<void>(const ApplicableOperation&)> stop = [](const auto&) { return Result<void>{}; };
  // The rollback operation of `op`; none by default.
  std::function<Result<std::optional<ApplicableOperation>>(const ApplicableOperation&)> rollback = [](const auto&) {
    return Result<std::optional<ApplicableOperation>>{std::nullopt};
  };
  runtime::Duration run_time{};  // the run waits this long (on the runtime clock)
};

class FakeHandler final : public OperationHandler {
 public:
  FakeHandler(HandlerKind kind, OperationDefinition definition, std::shared_ptr<Journal> journal,
              std::shared_ptr<Script> script)
      : kind_(kind), definition_(std::move(definition)), journal_(std::move(journal)), script_(std::move(script)) {}

  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override {
    journal_->add("run " + std::to_string(operation.id));
    if (script_->run_time.count() > 0) co_await runtime::sleep(script_->run_time);
    auto result = script_->run(operation);
    journal_->add("run end " + std::to_string(operation.id));
    co_return result;
  }
  asio::awaitable<Result<void>> stop(const ApplicableOperation& operation) override {
    journal_->add("stop " + std::to_string(operation.id));
    co_return script_->stop(operation);
  }
  asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_operation(
      const ApplicableOperation& operation, const DefinitionsByName&) override {
    journal_->add("rollback " + std::to_string(operation.id));
    co_return script_->rollback(operation);
  }
  HandlerKind kind() const override { return kind_; }
  const OperationDefinition& definition() const override { return definition_; }

 private:
  HandlerKind kind_;
  OperationDefinition definition_;
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<Script> script_;
};

// A registry of fake handlers for the 28 built-in definitions, each with a
// script of its own (by definition id).
struct FakeRegistry {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::unordered_map<std::int64_t, std::shared_ptr<Script>> scripts;
  HandlerRegistry registry;

  FakeRegistry() {
    for (const auto& entry : build_default_operation_definitions()) {
      const auto& definition = entry.second;
      const auto kind = handler_kind_for_name(definition.name);
      if (!kind) throw std::logic_error("no handler kind for " + definition.name);
      auto script = std::make_shared<Script>();
      scripts[entry.first] = script;
      registry[entry.first] =
          std::make_shared<LockedHandler>(std::make_unique<FakeHandler>(*kind, definition, journal, script));
    }
  }
  Script& script(std::int64_t definition_id) { return *scripts.at(definition_id); }
};

inline Result<void> failing(std::string text) { return fail(LockdownCoreError::OperationFailed{std::move(text)}); }

// A run whose work was done and whose Started notice found no notify server.
inline Result<void> notice_lost() {
  return after_notice(Result<void>(
      fail(LockdownCoreError::IpcError{CarriedError(lockdown_ipc::IpcError::Connection("pipe is gone"))})));
}

}  // namespace lockdown_core::testing
