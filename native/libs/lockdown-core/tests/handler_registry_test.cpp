/*
 * Checks how operation definitions become lockable handlers: create_handler picks a handler by
 * name, and the registry builders key the handlers by definition id, adding the restorers under
 * negative ids. Tests look a handler up with find_handler, then take its lock, since its kind and
 * definition are read through the guard. The later tests cover what sharing relies on: one holder
 * at a time, separate locks for separate registries, and handles that stay valid without their
 * registry.
 */
#include "lockdown_core/handler_registry.hpp"
#include "lockdown_core/model.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace lockdown_core {
namespace {

// Fields not set here keep their defaults, so two calls with the same arguments compare equal,
// which the definition check below relies on.
OperationDefinition named(std::int64_t id, std::string name) {
  OperationDefinition d;
  d.id = id;
  d.name = std::move(name);
  d.description = "test";
  return d;
}

TEST(HandlerRegistry, CreateHandlerMatchesNamesExactly) {
  // Names are neither trimmed nor case-folded. The two registry verifier names really end in a
  // space, so they fail without it, while "VmDetector " fails because of it.
  for (const char* name : {"RegistryIntegerValueExistenceVerifier", "RegistryStringValueExistenceVerifier",
                           "vmdetector", "VmDetector ", "", "Unknown"}) {
    EXPECT_EQ(create_handler(named(1, name)), nullptr) << '"' << name << '"';
  }
  auto handler = create_handler(named(8, "RegistryIntegerValueExistenceVerifier "));
  ASSERT_NE(handler, nullptr);
  auto guard = handler->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->kind(), HandlerKind::RegistryIntegerValueExistenceVerifier);
  EXPECT_EQ((*guard)->definition(), named(8, "RegistryIntegerValueExistenceVerifier "));
  EXPECT_NE(create_handler(named(11, "RegistryStringValueExistenceVerifier ")), nullptr);
}

TEST(HandlerRegistry, BuiltInConfigurationGivesOneHandlerPerDefinition) {
  const auto config = hardcoded_lockdown_config_or_empty();
  const auto registry = handler_registry_from_definitions(config);
  // The restorers come on top of the 28 configured definitions, so the loop over ids 1 to 28 does
  // not reach them.
  ASSERT_EQ(registry.size(), 28u + restorer_kind_count);
  for (std::int64_t id = 1; id <= 28; ++id) {
    const SharedHandler* handler = find_handler(registry, id);
    ASSERT_NE(handler, nullptr) << id;
    auto guard = (*handler)->try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->definition().id, id);
  }
  // Every built-in operation finds the handler of its definition.
  for (const auto& [id, op] : config.operations) {
    const SharedHandler* handler = find_handler(registry, op.definition_id);
    ASSERT_NE(handler, nullptr) << id;
    // The guard is a temporary that lives to the end of this statement, so the handler is unlocked
    // again before the next operation, which may share it.
    EXPECT_EQ((*(*handler)->try_lock())->definition().name, op.definition_name);
  }
}

TEST(HandlerRegistry, UnknownNamesAndDuplicateIds) {
  // Of these six only id 6 adds an entry: 5 and 7 have names that match nothing, 8 asks for a
  // restorer, and -101 is a restorer's own id. The second definition of 6 replaces the first, so
  // SleepBlocker wins over TaskBlocker.
  const std::vector<OperationDefinition> definitions = {
      named(5, "Unknown"),     named(6, "TaskBlocker"),           named(6, "SleepBlocker"),
      named(7, "VmDetector "), named(8, "RegistryValueRestorer"), named(-101, "SleepBlocker")};
  const auto registry = build_handler_registry(definitions);
  // The undo kinds are always there, under their own ids, whatever a
  // configuration names: no server definition selects or replaces them.
  EXPECT_EQ(registry.size(), 1u + restorer_kind_count);
  EXPECT_EQ(find_handler(registry, 8), nullptr);
  EXPECT_EQ((*(*find_handler(registry, -101))->try_lock())->kind(), HandlerKind::RegistryValueRestorer);
  EXPECT_EQ((*(*find_handler(registry, -102))->try_lock())->kind(), HandlerKind::PowerButtonRestorer);
  EXPECT_EQ((*(*find_handler(registry, -103))->try_lock())->kind(), HandlerKind::TaskRestorer);
  EXPECT_EQ(find_handler(registry, 5), nullptr);
  EXPECT_EQ(find_handler(registry, 7), nullptr);
  ASSERT_NE(find_handler(registry, 6), nullptr);
  EXPECT_EQ((*(*find_handler(registry, 6))->try_lock())->kind(), HandlerKind::SleepBlocker);
  // An id that is absent gives null, even in an empty registry.
  EXPECT_EQ(find_handler(HandlerRegistry{}, 6), nullptr);
}

TEST(HandlerRegistry, OneHandlerServesOneCallerAtATime) {
  asio::io_context io;
  auto handler = create_handler(named(23, "TaskBlocker"));
  std::vector<std::string> order;
  // The coroutines use this lambda's captures after they suspend, so it must outlive io.run(); the
  // name is passed by value and kept in each coroutine.
  auto holder = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await handler->lock();
    order.push_back(name + " in");
    // Holding the lock across a suspension lets "b" start while "a" is inside. Without exclusion
    // the order would be "a in", "b in", and so on.
    asio::steady_timer timer(io, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    order.push_back(name + " out");
  };
  asio::co_spawn(io, holder("a"), asio::detached);
  asio::co_spawn(io, holder("b"), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a in", "a out", "b in", "b out"}));
}

TEST(HandlerRegistry, RegistriesOfOneConfigurationHoldDistinctHandlers) {
  const auto config = hardcoded_lockdown_config_or_empty();
  const auto first = handler_registry_from_definitions(config);
  const auto second = handler_registry_from_definitions(config);
  // These references point into the two registries, which must stay alive while they are used.
  const SharedHandler& a = *find_handler(first, 7);
  const SharedHandler& b = *find_handler(second, 7);
  EXPECT_NE(a, b);
  auto held = a->try_lock();
  ASSERT_TRUE(held);
  EXPECT_TRUE(a->is_locked());
  // A second attempt fails at once while the guard is held, even from the same thread.
  EXPECT_FALSE(a->try_lock());
  EXPECT_TRUE(b->try_lock()) << "a lock on one registry's handler does not block the other's";
}

TEST(HandlerRegistry, AHandleOutlivesItsRegistry) {
  SharedHandler kept;
  {
    const auto registry = build_handler_registry(std::vector{named(27, "ProcessReviver")});
    // This copies the shared handle; the registry is destroyed at the closing brace, and the copy
    // alone keeps the handler alive.
    kept = *find_handler(registry, 27);
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ((*kept->try_lock())->kind(), HandlerKind::ProcessReviver);
}

}  // namespace
}  // namespace lockdown_core
