// The built-in operation definitions as data: 28 definitions and their 58
// parameter definitions, in position order.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace lockdown_model::detail {

// Kept apart from the protocol's ParameterType; parameter_type_of in
// default_operation_definitions.cpp translates by member, not by number. A member added here needs
// a case there, or its parameters come out as Unspecified.
enum class ParamType { String = 1, Int = 2, Bool = 3 };

// Whether a parameter is a list is told by `array`, not by `type`: a list of strings is String
// with `array` true.
struct ParamRow {
  std::string_view name;
  std::string_view description;
  // The key under which an operation stores the value, as opposed to the position in `params` by
  // which setters address it. The two usually agree but need not: in RegistryIntegerValueVerifier
  // "value" stands at index 3 and has order 4.
  std::int32_t order;
  ParamType type;
  bool array;
};

// One definition in fixed-size form, so that the whole table can be a compile-time constant. A
// sixth parameter does not compile until the array is made larger.
struct DefinitionRow {
  std::string_view name;
  std::string_view description;
  std::array<ParamRow, 5> params;  // the first `param_count` are used
  // Entries of `params` from this index on are empty rows, so loops must stop here and not at
  // params.size(). The count is written by hand next to the list: one too low drops the last
  // parameter, one too high adds a nameless one.
  std::size_t param_count;
};

// The (name, id) pairs: a definition's id is taken from here by its name.
struct NamedId {
  // Must equal the row's name byte for byte, since the lookup neither trims nor folds case.
  std::string_view name;
  std::int64_t id;
};

// Two names end in a space, and the same space stands in kDefinitionRows and in kKinds of
// handler_kind.cpp. Dropping it here alone stops the build at every_row_has_an_id; dropping it
// here and in the rows compiles, but handler_kind_for_name then no longer recognises the
// definition.
inline constexpr std::array<NamedId, 28> kDefinitionIds{{
    {"WindowsAudioMonitor", 1},
    {"DeviceAccessibilityCheck", 2},
    {"DllExportChecker", 3},
    {"FileExistenceVerifier", 4},
    {"WindowsHotkeyBlocker", 5},
    {"MacAddressChecker", 6},
    {"ProcessMonitor", 7},
    {"RegistryIntegerValueExistenceVerifier ", 8},
    {"RegistryIntegerValueSetter", 9},
    {"RegistryIntegerValueVerifier", 10},
    {"RegistryStringValueExistenceVerifier ", 11},
    {"RegistrySetStringValue", 12},
    {"RegistryStringValueVerifier", 13},
    {"RegistrySubKeyDeleter", 14},
    {"RegistrySubKeyExistenceVerifier", 15},
    {"RegistryValueDeleter", 16},
    {"SerialChecker", 17},
    {"ServiceExistenceVerifier", 18},
    {"ServiceStarter", 19},
    {"ServiceStatusChecker", 20},
    {"ServiceStopper", 21},
    {"SleepBlocker", 22},
    {"TaskBlocker", 23},
    {"UpdateBlocker", 24},
    {"PowerButtonBlocker", 25},
    {"PowerEventMonitor", 26},
    {"ProcessReviver", 27},
    {"VmDetector", 28},
}};

using T = ParamType;

// The three registry rows have their orders 0, 1 and 2 built in, so they fit only definitions that
// begin with them in this sequence.
inline constexpr ParamRow kHkey{"hkey", "HKEY", 0, T::String, false};
inline constexpr ParamRow kSubKey{"sub_key", "Sub key", 1, T::String, false};
inline constexpr ParamRow kValueName{"value_name", "Value name", 2, T::String, false};
// Order 0 is built in, so this row has to come first in a definition.
inline constexpr ParamRow kServiceName{"service_name", "Service name", 0, T::String, false};
// The order is an argument because "expected" closes lists of different lengths: it is 1 after a
// single parameter, 3 after the registry triple, and 5 in the two value verifiers.
constexpr ParamRow expected_at(std::int32_t order) { return {"expected", "Expected", order, T::Bool, false}; }

// A row's place in this table does not give its id, which is looked up by name in kDefinitionIds.
// The place of a parameter inside a row does matter: the values in default_operation_table.hpp are
// matched to it by index, so moving a parameter means moving its value there too.
inline constexpr std::array<DefinitionRow, 28> kDefinitionRows{{
    {"WindowsAudioMonitor",
     "Audio monitor for Windows",
     {{{"whitelist", "Whitelisted processes", 0, T::String, true}}},
     1},
    {"DeviceAccessibilityCheck",
     "Check if a device is accessible",
     {{{"device_paths", "Device paths to check", 0, T::String, true}, expected_at(1)}},
     2},
    {"DllExportChecker",
     "DLL export check",
     {{{"dll_name", "DLL name", 0, T::String, false},
       {"exported_function_name", "Exported function name", 1, T::String, false},
       expected_at(2)}},
     3},
    {"FileExistenceVerifier",
     "Check if a file exists",
     {{{"file_path", "File path", 0, T::String, false}, expected_at(1)}},
     2},
    {"WindowsHotkeyBlocker", "Block hotkeys on Windows", {{{"hotkeys", "Hotkeys to block", 0, T::String, true}}}, 1},
    {"MacAddressChecker",
     "Check if MAC addresses are present",
     {{{"mac_addresses", "MAC addresses to check", 0, T::String, true}, expected_at(1)}},
     2},
    {"ProcessMonitor",
     "Monitor processes on Windows",
     {{{"whitelist", "Whitelisted processes", 0, T::String, true},
       {"allowed_signer_signatures", "Executable signer certificates allowed to run", 1, T::String, true},
       {"allowed_unsigned_hashes", "SHA-256 hashes of whitelisted files that are allowed to be unsigned", 2, T::String,
        true}}},
     3},
    {"RegistryIntegerValueExistenceVerifier ",
     "Check if a registry integer value exists",
     {{kHkey, kSubKey, kValueName, expected_at(3)}},
     4},
    {"RegistryIntegerValueSetter",
     "Set a registry integer value",
     {{kHkey, kSubKey, kValueName, {"value", "Value", 3, T::Int, false}}},
     4},
    // The value and the expected outcome carry the orders 4 and 5.
    {"RegistryIntegerValueVerifier",
     "Verify a registry integer value",
     {{kHkey, kSubKey, kValueName, {"value", "Value", 4, T::Int, false}, expected_at(5)}},
     5},
    {"RegistryStringValueExistenceVerifier ",
     "Verify a registry string value",
     {{kHkey, kSubKey, kValueName, expected_at(3)}},
     4},
    {"RegistrySetStringValue",
     "Set a registry string value",
     {{kHkey, kSubKey, kValueName, {"value", "Value", 3, T::String, false}}},
     4},
    {"RegistryStringValueVerifier",
     "Verify a registry string value",
     {{kHkey, kSubKey, kValueName, {"value", "Value", 4, T::String, false}, expected_at(5)}},
     5},
    {"RegistrySubKeyDeleter", "Delete a registry sub key", {{kHkey, kSubKey}}, 2},
    {"RegistrySubKeyExistenceVerifier", "Check if a registry sub key exists", {{kHkey, kSubKey, expected_at(2)}}, 3},
    {"RegistryValueDeleter", "Delete a registry value", {{kHkey, kSubKey, kValueName}}, 3},
    {"SerialChecker", "Check serials", {{{"serials", "Serials to check", 0, T::String, true}, expected_at(1)}}, 2},
    {"ServiceExistenceVerifier",
     "Check if a service exists",
     {{kServiceName, {"exists", "Exists", 1, T::Bool, false}}},
     2},
    {"ServiceStarter", "Start a service", {{kServiceName}}, 1},
    {"ServiceStatusChecker",
     "Check the status of a service",
     {{kServiceName, {"status", "Status", 1, T::String, false}}},
     2},
    {"ServiceStopper", "Stop a service", {{kServiceName}}, 1},
    {"SleepBlocker", "Block sleep on Windows", {}, 0},
    {"TaskBlocker", "Block tasks on Windows", {}, 0},
    {"UpdateBlocker", "Block updates on Windows", {{{"block", "Block", 0, T::Bool, false}}}, 1},
    {"PowerButtonBlocker", "Disable power buttons", {}, 0},
    {"PowerEventMonitor", "Stop lockdown if system goes to sleep or lid is closed", {}, 0},
    {"ProcessReviver",
     "Restart killed processes on Windows",
     {{{"processes", "Processes to start", 0, T::String, true}}},
     1},
    {"VmDetector", "Prevents us from running inside VMs", {}, 0},
}};

// Adds up the hand-written counts, not the entries present in the braces.
constexpr std::size_t total_parameter_count() {
  std::size_t n = 0;
  for (const auto& row : kDefinitionRows) n += row.param_count;
  return n;
}
// The rows up to ProcessMonitor give 14, the nine registry rows 34 and the rest 10, together 58.
// Adding or removing a parameter means changing both the row's param_count and this number; two
// wrong counts that cancel out would still pass.
static_assert(total_parameter_count() == 58);

}  // namespace lockdown_model::detail

namespace lockdown_model::detail {

// Makes the run-time lookup ids.at(row.name) in build_default_operation_definitions certain to
// succeed, as a row without an id fails the build instead of throwing. The test goes from rows to
// ids only, so it says nothing of an id that has no row, nor of two names sharing an id.
constexpr bool every_row_has_an_id() {
  for (const auto& row : kDefinitionRows) {
    bool found = false;
    for (const auto& named : kDefinitionIds) found = found || named.name == row.name;
    if (!found) return false;
  }
  return true;
}
static_assert(every_row_has_an_id());

}  // namespace lockdown_model::detail
