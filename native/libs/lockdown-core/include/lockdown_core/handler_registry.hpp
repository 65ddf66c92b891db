// The handlers of a configuration, one per definition id, each behind its
// own one-permit asynchronous lock and shared by everyone holding a handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "lockdown_core/model.hpp"
#include "lockdown_core/operation_handler.hpp"
#include "runtime/async_mutex.hpp"

namespace lockdown_core {

// One handler inside its lock. Whoever calls run, stop or
// create_rollback_operation holds the lock until the call has completed, so
// the operations of one handler never overlap; waiters are served in order.
class LockedHandler {
 public:
  class Guard {
   public:
    OperationHandler& operator*() const { return *handler_; }
    OperationHandler* operator->() const { return handler_; }

   private:
    friend class LockedHandler;
    Guard(runtime::AsyncMutex::Guard lock, OperationHandler* handler) : lock_(std::move(lock)), handler_(handler) {}
    runtime::AsyncMutex::Guard lock_;
    OperationHandler* handler_;
  };

  explicit LockedHandler(std::unique_ptr<OperationHandler> handler) : handler_(std::move(handler)) {}

  // Waits, without blocking a thread, until the handler is free.
  asio::awaitable<Guard> lock();
  // The handler when it is free now.
  std::optional<Guard> try_lock();
  bool is_locked() const { return mutex_.is_locked(); }

 private:
  runtime::AsyncMutex mutex_;
  std::unique_ptr<OperationHandler> handler_;
};

using SharedHandler = std::shared_ptr<LockedHandler>;

// Definition id -> handler. Built once and only read afterwards; a rebuilt
// configuration comes with a new registry.
using HandlerRegistry = std::unordered_map<std::int64_t, SharedHandler>;

// The handler of the kind that the definition's exact name names, in a new
// lock behind a new handle; null for any other name.
SharedHandler create_handler(OperationDefinition definition);

// One handler per definition whose name names a kind, under the definition's
// id; of two definitions with one id the later one wins.
HandlerRegistry build_handler_registry(std::span<const OperationDefinition* const> definitions);
HandlerRegistry build_handler_registry(std::span<const OperationDefinition> definitions);

// build_handler_registry over all the definitions of a configuration.
HandlerRegistry handler_registry_from_definitions(const OperationConfig& config);

// The handler under `definition_id`, or null. Copy the handle to keep it
// beyond the registry.
const SharedHandler* find_handler(const HandlerRegistry& registry, std::int64_t definition_id);

}  // namespace lockdown_core
