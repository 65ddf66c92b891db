// The configuration in force in a lockdown core, with its handlers, replaced
// as a whole: readers take a snapshot without blocking and keep it as long
// as they need; the old value goes when its last reader lets go.
#pragma once

#include <atomic>
#include <memory>

#include "lockdown_core/handler_registry.hpp"
#include "lockdown_core/model.hpp"
#include "lockdown_ipc/messages.hpp"

namespace lockdown_core {

struct LockdownContext {
  OperationConfig config;
  HandlerRegistry registry;
  // The session of the last SessionChanged update.
  lockdown_ipc::SessionInfo session;
};

class LockdownContextCell {
 public:
  explicit LockdownContextCell(std::shared_ptr<const LockdownContext> initial) : value_(std::move(initial)) {}
  std::shared_ptr<const LockdownContext> load() const { return value_.load(); }
  void store(std::shared_ptr<const LockdownContext> next) { value_.store(std::move(next)); }

 private:
  std::atomic<std::shared_ptr<const LockdownContext>> value_;
};

}  // namespace lockdown_core
