// A handler kind whose work is not written yet: holds its definition, and
// each of its operations fails with OperationFailed("not implemented").
#pragma once

#include "lockdown_core/operation_handler.hpp"

namespace lockdown_core::handlers {

class PlaceholderHandler final : public OperationHandler {
 public:
  PlaceholderHandler(HandlerKind kind, OperationDefinition definition)
      : kind_(kind), definition_(std::move(definition)) {}

  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
  asio::awaitable<Result<void>> stop(const ApplicableOperation& operation) override;
  asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_operation(
      const ApplicableOperation& operation, const DefinitionsByName& definitions) override;

  HandlerKind kind() const override { return kind_; }
  const OperationDefinition& definition() const override { return definition_; }

 private:
  HandlerKind kind_;
  OperationDefinition definition_;
};

}  // namespace lockdown_core::handlers
