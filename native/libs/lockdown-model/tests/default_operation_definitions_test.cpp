/*
 * Checks the built-in operation definitions against a table written out by hand.
 * expected_definitions holds the wanted ids, texts and parameters, and the first test compares
 * each entry with what build_default_operation_definitions returns. The other tests cover details
 * that are easily lost in an edit, such as trailing spaces in names, and show that separate calls
 * share no data.
 */
#include "lockdown_model/default_operation_definitions.hpp"

#include <gtest/gtest.h>

namespace lockdown_model {
namespace {

using PT = ParameterType;

// One row of the table. Parameters are listed by position, and their order is stored separately
// because the two can differ.
struct Expected {
  std::int64_t id;
  std::string name;
  std::string description;
  // name, order, type, array per position
  std::vector<std::tuple<std::string, std::int32_t, PT, bool>> params;
};

std::vector<Expected> expected_definitions() {
  // Builds the parameter list common to the registry value operations: key, sub key and value name
  // at orders 0 to 2, then one last parameter whose type, name and order vary.
  auto reg = [](PT last_type, std::string last_name, std::int32_t last_order) {
    return std::vector<std::tuple<std::string, std::int32_t, PT, bool>>{{"hkey", 0, PT::String, false},
                                                                        {"sub_key", 1, PT::String, false},
                                                                        {"value_name", 2, PT::String, false},
                                                                        {last_name, last_order, last_type, false}};
  };
  // The verifiers put their value at order 4 and the expected flag at order 5. Order 3 is unused,
  // so positions 0 to 4 carry the orders 0, 1, 2, 4 and 5. Code that confuses position with order
  // would fail on these two definitions.
  auto verifier = [&](PT value_type) {
    auto p = reg(value_type, "value", 4);
    p.emplace_back("expected", 5, PT::Bool, false);
    return p;
  };
  // The names of definitions 8 and 11 end in a space. It is part of the name, and since lookups by
  // name compare the whole text, trimming it here or in the definitions would break the match.
  return {
      {1, "WindowsAudioMonitor", "Audio monitor for Windows", {{"whitelist", 0, PT::String, true}}},
      {2,
       "DeviceAccessibilityCheck",
       "Check if a device is accessible",
       {{"device_paths", 0, PT::String, true}, {"expected", 1, PT::Bool, false}}},
      {3,
       "DllExportChecker",
       "DLL export check",
       {{"dll_name", 0, PT::String, false},
        {"exported_function_name", 1, PT::String, false},
        {"expected", 2, PT::Bool, false}}},
      {4,
       "FileExistenceVerifier",
       "Check if a file exists",
       {{"file_path", 0, PT::String, false}, {"expected", 1, PT::Bool, false}}},
      {5, "WindowsHotkeyBlocker", "Block hotkeys on Windows", {{"hotkeys", 0, PT::String, true}}},
      {6,
       "MacAddressChecker",
       "Check if MAC addresses are present",
       {{"mac_addresses", 0, PT::String, true}, {"expected", 1, PT::Bool, false}}},
      {7,
       "ProcessMonitor",
       "Monitor processes on Windows",
       {{"whitelist", 0, PT::String, true},
        {"allowed_signer_signatures", 1, PT::String, true},
        {"allowed_unsigned_hashes", 2, PT::String, true}}},
      {8, "RegistryIntegerValueExistenceVerifier ", "Check if a registry integer value exists",
       reg(PT::Bool, "expected", 3)},
      {9, "RegistryIntegerValueSetter", "Set a registry integer value", reg(PT::Int, "value", 3)},
      {10, "RegistryIntegerValueVerifier", "Verify a registry integer value", verifier(PT::Int)},
      {11, "RegistryStringValueExistenceVerifier ", "Verify a registry string value", reg(PT::Bool, "expected", 3)},
      {12, "RegistrySetStringValue", "Set a registry string value", reg(PT::String, "value", 3)},
      {13, "RegistryStringValueVerifier", "Verify a registry string value", verifier(PT::String)},
      {14,
       "RegistrySubKeyDeleter",
       "Delete a registry sub key",
       {{"hkey", 0, PT::String, false}, {"sub_key", 1, PT::String, false}}},
      {15,
       "RegistrySubKeyExistenceVerifier",
       "Check if a registry sub key exists",
       {{"hkey", 0, PT::String, false}, {"sub_key", 1, PT::String, false}, {"expected", 2, PT::Bool, false}}},
      {16,
       "RegistryValueDeleter",
       "Delete a registry value",
       {{"hkey", 0, PT::String, false}, {"sub_key", 1, PT::String, false}, {"value_name", 2, PT::String, false}}},
      {17, "SerialChecker", "Check serials", {{"serials", 0, PT::String, true}, {"expected", 1, PT::Bool, false}}},
      {18,
       "ServiceExistenceVerifier",
       "Check if a service exists",
       {{"service_name", 0, PT::String, false}, {"exists", 1, PT::Bool, false}}},
      {19, "ServiceStarter", "Start a service", {{"service_name", 0, PT::String, false}}},
      {20,
       "ServiceStatusChecker",
       "Check the status of a service",
       {{"service_name", 0, PT::String, false}, {"status", 1, PT::String, false}}},
      {21, "ServiceStopper", "Stop a service", {{"service_name", 0, PT::String, false}}},
      {22, "SleepBlocker", "Block sleep on Windows", {}},
      {23, "TaskBlocker", "Block tasks on Windows", {}},
      {24, "UpdateBlocker", "Block updates on Windows", {{"block", 0, PT::Bool, false}}},
      {25, "PowerButtonBlocker", "Disable power buttons", {}},
      {26, "PowerEventMonitor", "Stop lockdown if system goes to sleep or lid is closed", {}},
      {27, "ProcessReviver", "Restart killed processes on Windows", {{"processes", 0, PT::String, true}}},
      {28, "VmDetector", "Prevents us from running inside VMs", {}},
  };
}

TEST(DefaultOperationDefinitions, AllTwentyEightAsTabled) {
  const auto definitions = build_default_operation_definitions();
  // The loop below visits only the ids in the table, so this size check is what catches an
  // additional definition.
  ASSERT_EQ(definitions.size(), 28u);
  std::size_t parameter_count = 0;
  for (const auto& want : expected_definitions()) {
    SCOPED_TRACE(want.name);
    // A fatal check, because at() would throw for a missing id and hide which one was absent.
    ASSERT_TRUE(definitions.contains(want.id));
    const auto& got = definitions.at(want.id);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.description, want.description);
    // The built-in definitions carry no timestamps, which lets two separately built maps compare
    // equal.
    EXPECT_FALSE(got.created_at);
    EXPECT_FALSE(got.updated_at);
    // The counts must agree before the loop uses the same index in both lists; otherwise it could
    // read past the end of the shorter one.
    ASSERT_EQ(got.parameter_definitions.size(), want.params.size());
    for (std::size_t i = 0; i < want.params.size(); ++i) {
      const auto& p = got.parameter_definitions[i];
      const auto& [name, order, type, array] = want.params[i];
      EXPECT_EQ(p.name, name);
      EXPECT_EQ(p.order, order);
      EXPECT_EQ(p.parameter_type, type);
      EXPECT_EQ(p.array, array);
      // Parameter definitions have id 0 throughout, so they are told apart by order and not by id.
      EXPECT_EQ(p.id, 0);
      EXPECT_FALSE(p.optional);
      EXPECT_FALSE(p.description.empty());
    }
    parameter_count += got.parameter_definitions.size();
  }
  // The sum over the table. The registry definitions 8 to 13 alone give 4 + 4 + 5 + 4 + 4 + 5 =
  // 26, and the others add 32.
  EXPECT_EQ(parameter_count, 58u);
}

TEST(DefaultOperationDefinitions, SpacesAndSharedDescriptionsAreKept) {
  const auto definitions = build_default_operation_definitions();
  // 37 letters and the trailing space make 38. The string variant's name is one letter shorter,
  // which gives 37 below.
  EXPECT_EQ(definitions.at(8).name.size(), 38u);
  EXPECT_EQ(definitions.at(8).name.back(), ' ');
  EXPECT_EQ(definitions.at(11).name.size(), 37u);
  EXPECT_EQ(definitions.at(11).name.back(), ' ');
  // Definitions 11 and 13 deliberately expect the same description, although one checks existence
  // and the other the content, so a description cannot serve as a key.
  EXPECT_EQ(definitions.at(11).description, definitions.at(13).description);
  EXPECT_EQ(definitions.at(7).parameter_definitions[2].description,
            "SHA-256 hashes of whitelisted files that are allowed to be unsigned");
}

TEST(DefaultOperationDefinitions, EveryCallBuildsAnIndependentMap) {
  auto first = build_default_operation_definitions();
  const auto second = build_default_operation_definitions();
  // Equality is checked before the changes below; afterwards only second still has the original
  // content.
  EXPECT_EQ(first, second);
  first.at(1).name = "changed";
  // Clearing a nested list shows that the copies are separate below the top level too: second
  // keeps its five parameters.
  first.at(10).parameter_definitions.clear();
  EXPECT_EQ(second.at(1).name, "WindowsAudioMonitor");
  EXPECT_EQ(second.at(10).parameter_definitions.size(), 5u);
}

}  // namespace
}  // namespace lockdown_model
