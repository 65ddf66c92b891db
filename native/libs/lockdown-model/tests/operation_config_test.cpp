/*
 * Tests how definitions are indexed by name and how a server configuration is reduced to what can
 * be run. build_operation_config first keeps the definitions whose exact name has a handler, then
 * keeps the operations that refer to a kept definition by id. The resulting maps are keyed by
 * definition name and by operation id, so repeated keys collapse to one entry.
 */
#include "lockdown_model/operation_config.hpp"

#include <gtest/gtest.h>

#include "lockdown_model/default_operation_definitions.hpp"

namespace lockdown_model {
namespace {

OperationDefinition named(std::int64_t id, std::string name) {
  OperationDefinition d;
  d.id = id;
  d.name = std::move(name);
  return d;
}

TEST(OperationConfig, BuiltInDefinitionsAllSurviveIndexingByName) {
  const auto by_name = index_definitions_by_name(build_default_operation_definitions());
  // Indexing keeps one entry per name, so a full count of 28 also proves that no two built-in
  // definitions share a name.
  ASSERT_EQ(by_name.size(), 28u);
  for (const auto& [name, definition] : by_name) EXPECT_EQ(name, definition.name);
  const auto* found = find_definition_by_name(by_name, "RegistryIntegerValueExistenceVerifier ");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, 8);
  EXPECT_EQ(find_definition_by_name(by_name, "ProcessReviver")->id, 27);
}

TEST(OperationConfig, LookupIsExact) {
  const auto by_name = index_definitions_by_name(build_default_operation_definitions());
  for (const char* name : {"RegistryIntegerValueExistenceVerifier", "RegistryStringValueExistenceVerifier",
                           "processreviver", "ProcessReviver ", "", "VMDetector"}) {
    EXPECT_EQ(find_definition_by_name(by_name, name), nullptr) << '"' << name << '"';
  }
  // An empty index answers with null like any other miss.
  EXPECT_EQ(find_definition_by_name(DefinitionsByName{}, "VmDetector"), nullptr);
}

TEST(OperationConfig, EqualNamesKeepOneDefinition) {
  DefinitionsById by_id;
  by_id.emplace(1, named(1, "Same"));
  by_id.emplace(2, named(2, "Same"));
  by_id.emplace(3, named(3, "Other"));
  const auto by_name = index_definitions_by_name(std::move(by_id));
  ASSERT_EQ(by_name.size(), 2u);
  const auto id = by_name.at("Same").id;
  // Either of the two may stay, so callers must not rely on which definition wins when names are
  // equal.
  EXPECT_TRUE(id == 1 || id == 2);
}

ApplicableOperation operation(std::int64_t id, std::int64_t definition_id) {
  ApplicableOperation op;
  op.id = id;
  op.definition_id = definition_id;
  op.name = "op " + std::to_string(id);
  return op;
}

TEST(BuildOperationConfig, KeepsKnownHandlersAndTheirOperations) {
  protocol::lockdown::service::v1::LockdownConfig server;
  // Only ids 10 and 11 survive: 12 lacks the trailing space, 13 matches no handler and 14 has the
  // wrong case.
  server.operation_definitions = {
      named(10, "VmDetector"),
      named(11, "RegistryIntegerValueExistenceVerifier "),
      named(12, "RegistryIntegerValueExistenceVerifier"),  // no trailing space: no handler
      named(13, "Telemetry Uploader"),
      named(14, "vmdetector"),
  };
  // Operations 3 and 4 fall away with their definitions 12 and 13, and 5 refers to an id that was
  // never sent. That leaves ids 1, 2 and 6.
  server.applicable_operations = {
      operation(1, 10), operation(2, 11), operation(3, 12), operation(4, 13),
      operation(5, 99), operation(6, 10), operation(1, 11),  // id 1 again: the later one stays
  };
  const auto config = build_operation_config(std::move(server));

  ASSERT_EQ(config.definitions.size(), 2u);
  EXPECT_EQ(config.definitions.at("VmDetector").id, 10);
  EXPECT_EQ(config.definitions.at("RegistryIntegerValueExistenceVerifier ").id, 11);
  ASSERT_EQ(config.operations.size(), 3u);
  // The first operation 1 pointed to definition 10; seeing 11 here proves that the later entry
  // replaced it.
  EXPECT_EQ(config.operations.at(1).definition_id, 11);
  EXPECT_EQ(config.operations.at(2).definition_id, 11);
  EXPECT_EQ(config.operations.at(6).name, "op 6");
}

TEST(BuildOperationConfig, EmptyInputsGiveEmptyMaps) {
  const auto empty = build_operation_config({});
  EXPECT_TRUE(empty.definitions.empty());
  EXPECT_TRUE(empty.operations.empty());

  // Operations without any kept definition are all dropped.
  protocol::lockdown::service::v1::LockdownConfig only_operations;
  // Definition id 27 exists among the built-in ones, yet the operation is dropped: only
  // definitions in the same configuration count.
  only_operations.applicable_operations = {operation(1, 0), operation(2, 27)};
  EXPECT_TRUE(build_operation_config(std::move(only_operations)).operations.empty());
}

TEST(BuildOperationConfig, TheBuiltInDefinitionsAllSurvive) {
  protocol::lockdown::service::v1::LockdownConfig server;
  for (auto& [id, definition] : build_default_operation_definitions())
    server.operation_definitions.push_back(definition);
  // Id 27 is a built-in definition, so this operation has something to refer to and is kept.
  server.applicable_operations = {operation(5, 27)};
  const auto config = build_operation_config(std::move(server));
  EXPECT_EQ(config.definitions.size(), 28u);
  EXPECT_EQ(config.operations.size(), 1u);
}

}  // namespace
}  // namespace lockdown_model
