// The part every handler object has: its kind and its own definition.
#pragma once

#include "lockdown_core/operation_handler.hpp"

namespace lockdown_core::handlers {

class DefinedHandler : public OperationHandler {
 public:
  DefinedHandler(HandlerKind kind, OperationDefinition definition) : kind_(kind), definition_(std::move(definition)) {}

  HandlerKind kind() const override { return kind_; }
  const OperationDefinition& definition() const override { return definition_; }

 protected:
  HandlerKind kind_;
  OperationDefinition definition_;
};

}  // namespace lockdown_core::handlers
