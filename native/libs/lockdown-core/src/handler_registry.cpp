#include "lockdown_core/handler_registry.hpp"

#include "handler_factory.hpp"
#include "lockdown_core/operation_builder.hpp"

namespace lockdown_core {

asio::awaitable<LockedHandler::Guard> LockedHandler::lock() {
  auto lock = co_await mutex_.lock();
  co_return Guard(std::move(lock), handler_.get());
}

std::optional<LockedHandler::Guard> LockedHandler::try_lock() {
  auto lock = mutex_.try_lock();
  if (!lock) return std::nullopt;
  return Guard(std::move(*lock), handler_.get());
}

SharedHandler create_handler(OperationDefinition definition) {
  auto kind = handler_kind_for_name(definition.name);
  if (!kind) return nullptr;
  return std::make_shared<LockedHandler>(make_handler(*kind, std::move(definition)));
}

namespace {

void add_handler(HandlerRegistry& registry, const OperationDefinition& definition) {
  const std::int64_t id = definition.id;
  if (auto handler = create_handler(clone_operation_definition(definition)))
    registry.insert_or_assign(id, std::move(handler));
}

}  // namespace

HandlerRegistry build_handler_registry(std::span<const OperationDefinition* const> definitions) {
  HandlerRegistry registry;
  for (const OperationDefinition* definition : definitions) add_handler(registry, *definition);
  return registry;
}

HandlerRegistry build_handler_registry(std::span<const OperationDefinition> definitions) {
  HandlerRegistry registry;
  for (const OperationDefinition& definition : definitions) add_handler(registry, definition);
  return registry;
}

HandlerRegistry handler_registry_from_definitions(const OperationConfig& config) {
  std::vector<const OperationDefinition*> definitions;
  definitions.reserve(config.definitions.size());
  for (const auto& [name, definition] : config.definitions) definitions.push_back(&definition);
  return build_handler_registry(definitions);
}

const SharedHandler* find_handler(const HandlerRegistry& registry, std::int64_t definition_id) {
  if (registry.empty()) return nullptr;
  auto found = registry.find(definition_id);
  return found == registry.end() ? nullptr : &found->second;
}

}  // namespace lockdown_core
