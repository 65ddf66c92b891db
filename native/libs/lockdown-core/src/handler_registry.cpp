/*
 * Builds the registry that maps a definition's id to its handler, and puts each handler behind a
 * mutex. A definition is copied, its name is resolved to a kind, and make_handler builds the
 * object that LockedHandler then owns. The undo kinds go in after the given definitions. Callers
 * look a handler up by id and reach it through the Guard that lock() or try_lock() returns, which
 * holds the mutex for as long as it lives.
 */
#include "lockdown_core/handler_registry.hpp"
#include "lockdown_core/model.hpp"

#include "handler_factory.hpp"
#include "handlers/restorer_definitions.hpp"

namespace lockdown_core {

asio::awaitable<LockedHandler::Guard> LockedHandler::lock() {
  auto lock = co_await mutex_.lock();
  co_return Guard(std::move(lock), handler_.get());
}

// Never waits: an empty result means that another holder has the handler now.
std::optional<LockedHandler::Guard> LockedHandler::try_lock() {
  auto lock = mutex_.try_lock();
  if (!lock) return std::nullopt;
  return Guard(std::move(*lock), handler_.get());
}

SharedHandler create_handler(OperationDefinition definition) {
  // The name is read here, before the definition is moved into make_handler.
  auto kind = handler_kind_for_name(definition.name);
  if (!kind) return nullptr;
  return std::make_shared<LockedHandler>(make_handler(*kind, std::move(definition)));
}

namespace {

void add_handler(HandlerRegistry& registry, const OperationDefinition& definition) {
  const std::int64_t id = definition.id;
  // A name without a kind gives null, and the definition is left out without an error. Of two
  // definitions with one id, the later replaces the earlier.
  if (auto handler = create_handler(clone_operation_definition(definition)))
    registry.insert_or_assign(id, std::move(handler));
}

// The undo kinds, last, so that no configuration's definition replaces them.
void add_restorers(HandlerRegistry& registry) {
  for (std::size_t i = handler_kind_count; i < all_handler_kind_count; ++i) {
    const auto kind = static_cast<HandlerKind>(i);
    auto definition = handlers::restorer_definition(kind);
    // Read before the move: the definition is consumed inside the same call that needs the id.
    const std::int64_t id = definition.id;
    registry.insert_or_assign(id, std::make_shared<LockedHandler>(make_handler(kind, std::move(definition))));
  }
}

}  // namespace

HandlerRegistry build_handler_registry(std::span<const OperationDefinition* const> definitions) {
  HandlerRegistry registry;
  for (const OperationDefinition* definition : definitions) add_handler(registry, *definition);
  add_restorers(registry);
  return registry;
}

HandlerRegistry build_handler_registry(std::span<const OperationDefinition> definitions) {
  HandlerRegistry registry;
  for (const OperationDefinition& definition : definitions) add_handler(registry, definition);
  add_restorers(registry);
  return registry;
}

HandlerRegistry handler_registry_from_definitions(const OperationConfig& config) {
  std::vector<const OperationDefinition*> definitions;
  definitions.reserve(config.definitions.size());
  // The pointers lead into config and are needed only until the registry is built, since
  // add_handler clones what they point to.
  for (const auto& [name, definition] : config.definitions) definitions.push_back(&definition);
  return build_handler_registry(definitions);
}

// The result points into the registry, so it must not be kept beyond the entry's life.
const SharedHandler* find_handler(const HandlerRegistry& registry, std::int64_t definition_id) {
  if (registry.empty()) return nullptr;
  auto found = registry.find(definition_id);
  return found == registry.end() ? nullptr : &found->second;
}

}  // namespace lockdown_core
