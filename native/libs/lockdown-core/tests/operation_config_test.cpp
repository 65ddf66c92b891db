/*
 * Checks the index from definition names to definitions: a map keyed by id is moved into
 * index_definitions_by_name, and the result is searched with find_definition_by_name. The built-in
 * set must pass through without loss, a lookup must match the name exactly, and equal names must
 * collapse to one entry.
 */
#include "lockdown_core/operation_config.hpp"

#include <gtest/gtest.h>

#include "lockdown_core/default_operation_definitions.hpp"

namespace lockdown_core {
namespace {

OperationDefinition named(std::int64_t id, std::string name) {
  OperationDefinition d;
  d.id = id;
  d.name = std::move(name);
  return d;
}

TEST(OperationConfig, BuiltInDefinitionsAllSurviveIndexingByName) {
  const auto by_name = index_definitions_by_name(build_default_operation_definitions());
  // Equal names collapse into one entry, so a clash among the built-ins would lower this count.
  ASSERT_EQ(by_name.size(), 28u);
  for (const auto& [name, definition] : by_name) EXPECT_EQ(name, definition.name);
  // The trailing space belongs to the name; LookupIsExact shows that the name without it finds
  // nothing.
  const auto* found = find_definition_by_name(by_name, "RegistryIntegerValueExistenceVerifier ");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, 8);
  EXPECT_EQ(find_definition_by_name(by_name, "ProcessReviver")->id, 27);
}

TEST(OperationConfig, LookupIsExact) {
  const auto by_name = index_definitions_by_name(build_default_operation_definitions());
  for (const char* name : {"RegistryIntegerValueExistenceVerifier",
                           "RegistryStringValueExistenceVerifier", "processreviver",
                           "ProcessReviver ", "", "VMDetector"}) {
    EXPECT_EQ(find_definition_by_name(by_name, name), nullptr) << '"' << name << '"';
  }
  EXPECT_EQ(find_definition_by_name(DefinitionsByName{}, "VmDetector"), nullptr);
}

TEST(OperationConfig, EqualNamesKeepOneDefinition) {
  DefinitionsById by_id;
  by_id.emplace(1, named(1, "Same"));
  by_id.emplace(2, named(2, "Same"));
  by_id.emplace(3, named(3, "Other"));
  const auto by_name = index_definitions_by_name(std::move(by_id));
  ASSERT_EQ(by_name.size(), 2u);
  // Either id is accepted, so callers cannot rely on which duplicate wins.
  const auto id = by_name.at("Same").id;
  EXPECT_TRUE(id == 1 || id == 2);
}

}  // namespace
}  // namespace lockdown_core
