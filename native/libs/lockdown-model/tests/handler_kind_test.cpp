/*
 * Checks the mapping between HandlerKind values and definition names in both directions. Each kind
 * is turned into its name and looked up again, then names that differ by a space, letter case or a
 * stray byte are shown to find nothing. Lookup therefore works on the exact bytes, with no
 * trimming or folding.
 */
#include "lockdown_model/handler_kind.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lockdown_model {
namespace {

TEST(HandlerKind, EveryKindIsFoundByItsExactName) {
  std::set<HandlerKind> seen;
  for (std::size_t i = 0; i < handler_kind_count; ++i) {
    // The cast relies on enumerators numbered from 0 to handler_kind_count - 1 without gaps.
    auto kind = static_cast<HandlerKind>(i);
    auto found = handler_kind_for_name(definition_name_of(kind));
    ASSERT_TRUE(found) << definition_name_of(kind);
    EXPECT_EQ(*found, kind);
    seen.insert(kind);
  }
  // Pins the number of kinds, so adding one means changing this figure as well.
  EXPECT_EQ(seen.size(), 28u);
}

TEST(HandlerKind, TwoNamesCarryTheirTrailingSpace) {
  EXPECT_EQ(handler_kind_for_name("RegistryIntegerValueExistenceVerifier "),
            HandlerKind::RegistryIntegerValueExistenceVerifier);
  EXPECT_EQ(handler_kind_for_name("RegistryStringValueExistenceVerifier "),
            HandlerKind::RegistryStringValueExistenceVerifier);
  // 37 letters plus the trailing space make 38; the String name is one letter shorter.
  EXPECT_EQ(definition_name_of(HandlerKind::RegistryIntegerValueExistenceVerifier).size(), 38u);
  EXPECT_EQ(definition_name_of(HandlerKind::RegistryStringValueExistenceVerifier).size(), 37u);
  // handler_kind_name gives the name without the space, so its result cannot stand in for the
  // definition name in a lookup.
  EXPECT_EQ(handler_kind_name(HandlerKind::RegistryIntegerValueExistenceVerifier),
            "RegistryIntegerValueExistenceVerifier");
  EXPECT_EQ(handler_kind_name(HandlerKind::VmDetector), "VmDetector");
}

TEST(HandlerKind, NearMissesAreRefused) {
  // The explicit length 11 keeps the zero byte after the ten letters of VmDetector; without it the
  // string would end there and match.
  for (const std::string& name : std::vector<std::string>{
           "RegistryIntegerValueExistenceVerifier", "RegistryStringValueExistenceVerifier", "vmdetector", "VMDetector",
           "VmDetector ", " VmDetector", "", "Vm", "TaskBlocke", "RegistryIntegerValueExistenceVerifier  ",
           "ProcessMonitor\n", std::string("VmDetector\0", 11), "RegistryValueRestorer", "TaskRestorer",
           "PowerButtonRestorer"}) {
    EXPECT_FALSE(handler_kind_for_name(name)) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace lockdown_model
