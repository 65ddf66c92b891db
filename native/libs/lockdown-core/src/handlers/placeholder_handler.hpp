// A handler kind whose work is not written yet: holds its definition, and
// each of its operations fails with OperationFailed("not implemented").
#pragma once

#include "handlers/handler_base.hpp"

namespace lockdown_core::handlers {

class PlaceholderHandler final : public DefinedHandler {
 public:
  using DefinedHandler::DefinedHandler;

  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
  asio::awaitable<Result<void>> stop(const ApplicableOperation& operation) override;
  asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_operation(
      const ApplicableOperation& operation, const DefinitionsByName& definitions) override;
};

}  // namespace lockdown_core::handlers
