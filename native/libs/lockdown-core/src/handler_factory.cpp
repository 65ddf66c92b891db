#include "handler_factory.hpp"

#include "handlers/placeholder_handler.hpp"
#include "handlers/windows/process_monitor.hpp"
#include "handlers/windows/process_reviver.hpp"

namespace lockdown_core {

// The kinds whose handler module has not landed yet are placeholders; each
// module replaces its kind's line here with its own constructor.
std::unique_ptr<OperationHandler> make_handler(HandlerKind kind, OperationDefinition definition) {
  switch (kind) {
    case HandlerKind::ProcessMonitor:
      return std::make_unique<handlers::windows::ProcessMonitor>(std::move(definition));
    case HandlerKind::ProcessReviver:
      return std::make_unique<handlers::windows::ProcessReviver>(std::move(definition));
    default:
      return std::make_unique<handlers::PlaceholderHandler>(kind, std::move(definition));
  }
}

}  // namespace lockdown_core
