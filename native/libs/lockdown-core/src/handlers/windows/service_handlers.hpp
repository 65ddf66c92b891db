// The service handlers (definitions 18 to 21): a service's existence and
// state checked, a service started or stopped; the starter and the stopper
// undo each other. All hold only their definition.
#pragma once

#include "handlers/handler_base.hpp"

namespace lockdown_core::handlers::windows {

class ServiceExistenceVerifier final : public DefinedHandler {
 public:
  explicit ServiceExistenceVerifier(OperationDefinition definition)
      : DefinedHandler(HandlerKind::ServiceExistenceVerifier, std::move(definition)) {}
  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
};

class ServiceStatusChecker final : public DefinedHandler {
 public:
  explicit ServiceStatusChecker(OperationDefinition definition)
      : DefinedHandler(HandlerKind::ServiceStatusChecker, std::move(definition)) {}
  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
};

// Starting (ServiceStarter) or stopping (ServiceStopper) a service; the
// rollback is the other kind for the same service, when the state before
// shows that run changes it.
class ServiceController final : public DefinedHandler {
 public:
  ServiceController(HandlerKind kind, OperationDefinition definition) : DefinedHandler(kind, std::move(definition)) {}
  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
  asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_operation(
      const ApplicableOperation& operation, const DefinitionsByName& definitions) override;

 private:
  bool starts() const { return kind_ == HandlerKind::ServiceStarter; }
};

}  // namespace lockdown_core::handlers::windows
