#include "handler_factory.hpp"

#include "handlers/placeholder_handler.hpp"

namespace lockdown_core {

// Every kind is a placeholder until its handler module lands; each module
// then replaces its kind's line here with its own constructor.
std::unique_ptr<OperationHandler> make_handler(HandlerKind kind, OperationDefinition definition) {
  return std::make_unique<handlers::PlaceholderHandler>(kind, std::move(definition));
}

}  // namespace lockdown_core
