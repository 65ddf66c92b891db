// The one place that maps a handler kind to its constructor.
#pragma once

#include <memory>

#include "lockdown_core/model.hpp"
#include "lockdown_core/operation_handler.hpp"

namespace lockdown_core {

std::unique_ptr<OperationHandler> make_handler(HandlerKind kind, OperationDefinition definition);

}  // namespace lockdown_core
