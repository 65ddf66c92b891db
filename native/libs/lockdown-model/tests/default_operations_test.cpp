/*
 * Checks the hardcoded lockdown configuration from its operations down to each parameter value.
 * config builds it, and Reader reads values through the same lookup by name and typed accessors
 * that a handler would use. Later tests remove or damage definitions to separate the two outcomes:
 * a missing definition skips its operations, while a builder error fails the whole call. The last
 * test covers the wrapper that logs a failure and returns an empty configuration.
 */
#include "lockdown_model/default_operations.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "lockdown_model/default_operation_definitions.hpp"
#include "lockdown_model/parameter_accessors.hpp"
#include "lockdown_model/settings.hpp"
#include "logging/capture.hpp"

namespace lockdown_model {
namespace {

using E = LockdownCoreError;
using Strings = std::vector<std::string>;

// Sub keys shared by several registry rows: this one by operations 7 to 9, the next by operations
// 10 to 13.
const std::string kExplorer = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
const std::string kSystem = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

OperationConfig config() {
  auto built = build_hardcoded_lockdown_config();
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(built) << built.error().text();
  return std::move(*built);
}

// What a handler reads: every value through its typed accessor, with the
// definition of the configuration under the operation's name.
struct Reader {
  // Both members are references, so the configuration must outlive the Reader; the tests keep it
  // in a local variable.
  const OperationConfig& config;
  const ApplicableOperation& op;
  const OperationDefinition& def() const {
    const auto* d = find_definition_by_name(config.definitions, op.definition_name);
    EXPECT_NE(d, nullptr) << op.definition_name;
    return *d;
  }
  // value() throws if the accessor returned an error, so a failed read ends the test instead of
  // comparing a made-up value.
  std::string str(std::size_t i) const { return get_string_parameter(op, def(), i).value(); }
  bool boolean(std::size_t i) const { return get_boolean_parameter(op, def(), i).value(); }
  std::int32_t integer(std::size_t i) const { return get_integer_parameter(op, def(), i).value(); }
  Strings list(std::size_t i) const { return get_string_array_parameter(op, def(), i).value(); }
};

TEST(DefaultOperations, TwentyOperationsOverTwentyEightDefinitions) {
  const auto c = config();
  EXPECT_EQ(c.definitions.size(), 28u);
  ASSERT_EQ(c.operations.size(), 20u);
  // Operation ids run from 2 to 21, and id 1 is not used. The check is fatal because the maps
  // below are read with at().
  for (std::int64_t id = 2; id <= 21; ++id) ASSERT_TRUE(c.operations.contains(id)) << id;
  EXPECT_FALSE(c.operations.contains(1));

  const std::set<std::int64_t> without_admin = {2, 3, 4, 6, 16};
  // Operation id to definition id. Operations 7 to 14 all use definition 9, the registry integer
  // setter, so the twenty operations cover fewer definitions than that.
  const std::map<std::int64_t, std::int64_t> definition_of = {
      {2, 3},  {3, 5},  {4, 6},  {5, 7},   {6, 22},  {7, 9},   {8, 9},   {9, 9},   {10, 9},  {11, 9},
      {12, 9}, {13, 9}, {14, 9}, {15, 12}, {16, 17}, {17, 24}, {18, 23}, {19, 25}, {20, 26}, {21, 28}};
  // Lists only operations with parameters outside the range 7 to 14; an id absent from this map is
  // expected to have none, unless it lies in that range.
  const std::map<std::int64_t, std::size_t> parameter_count = {{2, 3},  {3, 1},  {4, 2}, {5, 3},
                                                               {15, 4}, {16, 2}, {17, 1}};
  for (const auto& [id, op] : c.operations) {
    SCOPED_TRACE(id);
    EXPECT_EQ(op.id, id);
    EXPECT_EQ(op.definition_id, definition_of.at(id));
    const auto* def = find_definition_by_name(c.definitions, op.definition_name);
    ASSERT_NE(def, nullptr);
    // The operation names its definition twice, by name and by id, and both must lead to the same
    // one.
    EXPECT_EQ(def->id, op.definition_id);
    EXPECT_EQ(op.name, def->name);
    EXPECT_EQ(op.description, def->description);
    // Operation 21, based on VmDetector, is the only one that starts disabled.
    EXPECT_EQ(op.is_enabled, id != 21);
    EXPECT_EQ(op.require_administrator, !without_admin.contains(id));
    EXPECT_FALSE(op.is_archived);
    EXPECT_TRUE(op.operation_platform.empty());
    EXPECT_FALSE(op.organization_id || op.student_id || op.valid_from || op.valid_to || op.overrides_operation_id);
    ASSERT_TRUE(op.created_at && op.updated_at);
    // The builder takes one time stamp for both fields, so they match exactly.
    EXPECT_EQ(*op.created_at, *op.updated_at);
    std::size_t want = parameter_count.contains(id) ? parameter_count.at(id) : 0;
    // The registry setters each take four values. For example, id 9 gives 4, id 17 gives 1 from
    // the map, and id 18 gives 0.
    if (id >= 7 && id <= 14) want = 4;
    EXPECT_EQ(op.parameters.size(), want);
  }
}

TEST(DefaultOperations, EveryValueReadsThroughItsAccessor) {
  const auto c = config();
  // The Reader refers to c and to the operation stored in it, so the temporary stays valid as long
  // as c does.
  auto at = [&](std::int64_t id) { return Reader{c, c.operations.at(id)}; };

  EXPECT_EQ(at(2).str(0), "kernel32.dll");
  EXPECT_EQ(at(2).str(1), "wine_get_unix_file_name");
  EXPECT_FALSE(at(2).boolean(2));

  // Vector comparison includes the sequence, so moving a hotkey within the list fails this check
  // as well.
  EXPECT_EQ(
      at(3).list(0),
      (Strings{
          "Alt+F4",   "Ctrl+Alt+Delete", "Ctrl+Shift+Esc",  "Alt+Tab", "PrintScreen", "Win+Shift+S", "Ctrl+Shift+S",
          "Ctrl+P",   "Ctrl+Shift+P",    "Alt+PrintScreen", "Win+K",   "Win+A",       "Win+P",       "Win+Plus",
          "Alt+Left", "Ctrl+Win+V",      "Ctrl+Win+Enter",  "Win",     "Win+S",       "Ctrl+R",      "F5"}));

  EXPECT_EQ(at(4).list(0),
            (Strings{"00:16:3E", "00:1C:42", "08:00:27", "00:05:69", "00:0c:29", "00:1C:14", "00:50:56"}));
  EXPECT_FALSE(at(4).boolean(1));

  // Compared with the settings functions and not with copied texts, so an edit to those lists
  // needs no change here.
  EXPECT_EQ(at(5).list(0), settings::allowed_processes());
  EXPECT_EQ(at(5).list(1), settings::allowed_signer_certificates());
  EXPECT_EQ(at(5).list(2), settings::allowed_unsigned_file_hashes());

  struct RegistryRow {
    std::int64_t id;
    std::string hkey, sub_key, value_name;
    std::int32_t value;
  };
  // Value name and sub key belong together: DisableTaskMgr appears in rows 7 and 13 under
  // different sub keys. Row 14 is the one that writes 0, because it turns a feature off by
  // clearing its setting.
  const std::vector<RegistryRow> registry = {
      {7, "HKEY_CURRENT_USER", kExplorer, "DisableTaskMgr", 1},
      {8, "HKEY_CURRENT_USER", kExplorer, "NoLogoff", 1},
      {9, "HKEY_CURRENT_USER", kExplorer, "NoDriveTypeAutoRun", 1},
      {10, "HKEY_CURRENT_USER", kSystem, "DisableChangePassword", 1},
      {11, "HKEY_CURRENT_USER", kSystem, "DisableLockWorkstation", 1},
      {12, "HKEY_LOCAL_MACHINE", kSystem, "HideFastUserSwitching", 1},
      {13, "HKEY_CURRENT_USER", kSystem, "DisableTaskMgr", 1},
      {14, "HKEY_CURRENT_USER", "Software\\Microsoft\\input\\Settings", "EnableClipboardHistory", 0},
  };
  for (const auto& row : registry) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(at(row.id).str(0), row.hkey);
    EXPECT_EQ(at(row.id).str(1), row.sub_key);
    EXPECT_EQ(at(row.id).str(2), row.value_name);
    EXPECT_EQ(at(row.id).integer(3), row.value);
  }

  EXPECT_EQ(at(15).str(0), "HKEY_LOCAL_MACHINE");
  EXPECT_EQ(at(15).str(1),
            "Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
            "Options\\psexec.exe");
  EXPECT_EQ(at(15).str(2), "Debugger");
  // Position 3 is read as text here, since operation 15 uses the string setter; the rows above
  // hold integers there.
  EXPECT_EQ(at(15).str(3), "svchost.exe");

  EXPECT_EQ(at(16).list(0), (Strings{"VMware"}));
  EXPECT_FALSE(at(16).boolean(1));
  EXPECT_TRUE(at(17).boolean(0));
}

TEST(DefaultOperations, EveryParameterOfEveryOperationIsReadable) {
  const auto c = config();
  std::size_t reads = 0;
  for (const auto& [id, op] : c.operations) {
    const Reader r{c, op};
    const auto& def = r.def();
    // Walks the definition's parameters and not the operation's values, so a parameter that was
    // never filled in shows up as a failed read.
    for (std::size_t i = 0; i < def.parameter_definitions.size(); ++i, ++reads) {
      const auto& p = def.parameter_definitions[i];
      // The array flag is tested first, because an array of strings also has the type String and
      // the scalar accessor would refuse it.
      bool ok = p.array                                   ? get_string_array_parameter(op, def, i).has_value()
                : p.parameter_type == ParameterType::Bool ? get_boolean_parameter(op, def, i).has_value()
                : p.parameter_type == ParameterType::Int  ? get_integer_parameter(op, def, i).has_value()
                                                          : get_string_parameter(op, def, i).has_value();
      EXPECT_TRUE(ok) << "operation " << id << " index " << i;
    }
  }
  // Counts for operations 2, 3, 4 and 5, then eight setters with four each, then 15, 16 and 17, 48
  // in all. It guards against a loop that passes because it read nothing.
  EXPECT_EQ(reads, 3u + 1 + 2 + 3 + 8 * 4 + 4 + 2 + 1);
}

TEST(DefaultOperations, TwoCallsDifferOnlyInTheirStamps) {
  auto first = config();
  auto second = config();
  ASSERT_EQ(first.operations.size(), second.operations.size());
  for (auto& [id, op] : first.operations) {
    // A copy whose stamps are written into the first operation, so that the comparison of whole
    // records covers every other field.
    auto other = second.operations.at(id);
    op.created_at = other.created_at;
    op.updated_at = other.updated_at;
    EXPECT_EQ(op, other) << id;
  }
  // Definitions carry no stamps and are compared as they are.
  for (const auto& [name, def] : first.definitions) EXPECT_EQ(def, second.definitions.at(name));
}

TEST(DefaultOperations, MissingDefinitionsOnlyLeaveTheirOperationsOut) {
  auto definitions = index_definitions_by_name(build_default_operation_definitions());
  // Eight operations depend on this one definition, so 20 - 8 = 12 remain and the call still
  // succeeds.
  definitions.erase("RegistryIntegerValueSetter");
  auto operations = build_default_operations(definitions);
  ASSERT_TRUE(operations);
  EXPECT_EQ(operations->size(), 12u);
  for (std::int64_t id = 7; id <= 14; ++id) EXPECT_FALSE(operations->contains(id));

  auto none = build_default_operations(DefinitionsByName{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(DefaultOperations, ABuilderFailureFailsTheWholeCall) {
  auto definitions = index_definitions_by_name(build_default_operation_definitions());
  // A DllExportChecker that lost its last two parameters.
  definitions.at("DllExportChecker").parameter_definitions.resize(1);
  auto operations = build_default_operations(definitions);
  ASSERT_FALSE(operations);
  EXPECT_EQ(operations.error().current(), E(E::ParameterDefinitionByIndexNotFound{1}));
}

TEST(DefaultOperations, FailureIsLoggedAndGivesTheEmptyConfiguration) {
  logging::LogCapture capture;
  // Passes a ready-made failure, which tests the error path without having to break the real
  // configuration.
  auto empty = lockdown_config_or_empty(fail(E::MissingParameter{"x"}));
  EXPECT_TRUE(empty.operations.empty());
  EXPECT_TRUE(empty.definitions.empty());
  auto events = capture->find("failed to initialize hardcoded lockdown config");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Error);
  EXPECT_EQ(events[0].field("err"), std::optional<std::string>("Missing parameter: x"));

  EXPECT_EQ(hardcoded_lockdown_config_or_empty().operations.size(), 20u);
  // Still one event, the one from the failure above: the successful call in between logged no
  // error of this kind.
  EXPECT_EQ(capture->find("failed to initialize hardcoded lockdown config").size(), 1u);
}

}  // namespace
}  // namespace lockdown_model
