// The built-in operations as data: which definition each uses, its flags and
// the values of its parameters, in the order in which they are built.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace lockdown_model::detail {

// The lists handed over to the builder are made when the row is built.
enum class StringList { Hotkeys, MacPrefixes, VmSerials, AllowedProcesses, AllowedSigners, AllowedUnsignedHashes };

using RowValue = std::variant<std::string_view, std::int32_t, bool, StringList>;

// A built-in operation before its values are bound. The definition is named, not numbered, and
// build_default_operations skips a row whose name is not found exactly.
struct OperationRow {
  // The operation's own id, unrelated to the definition's: operation 5 uses ProcessMonitor, whose
  // definition id is 7.
  std::int64_t id;
  std::string_view definition_name;
  bool is_enabled;
  bool require_administrator;
  // Entry i goes to the definition's parameter i, and the alternative held picks the setter, so
  // both the sequence and the type must suit the definition. A list shorter than the required
  // parameters makes build() report MissingParameter.
  std::vector<RowValue> values;  // by parameter index
};

// The array size is part of the type: an extra entry does not compile, while a removed one leaves
// an empty string at the end unless the size is lowered too.
inline constexpr std::array<std::string_view, 21> kBlockedHotkeys{
    "Alt+F4",   "Ctrl+Alt+Delete", "Ctrl+Shift+Esc",  "Alt+Tab", "PrintScreen", "Win+Shift+S", "Ctrl+Shift+S",
    "Ctrl+P",   "Ctrl+Shift+P",    "Alt+PrintScreen", "Win+K",   "Win+A",       "Win+P",       "Win+Plus",
    "Alt+Left", "Ctrl+Win+V",      "Ctrl+Win+Enter",  "Win",     "Win+S",       "Ctrl+R",      "F5",
};

// First three octets of the network adapters of common virtual machines.
inline constexpr std::array<std::string_view, 7> kVirtualMachineMacPrefixes{
    "00:16:3E", "00:1C:42", "08:00:27", "00:05:69", "00:0c:29", "00:1C:14", "00:50:56",
};

// An array even for one entry, so that it goes through to_strings like the other lists.
inline constexpr std::array<std::string_view, 1> kVirtualMachineSerials{"VMware"};

// Paths are relative to the root key, which travels separately as the "hkey" parameter.
inline constexpr std::string_view kExplorerPolicies =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
inline constexpr std::string_view kSystemPolicies = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kCurrentUser = "HKEY_CURRENT_USER";
inline constexpr std::string_view kLocalMachine = "HKEY_LOCAL_MACHINE";

// A function and not a constant, because the rows hold vectors. It gives 20 rows with the ids 2 to
// 21; ids must stay distinct, since the operations end up in a map by id, where a repeated one
// would replace the earlier operation.
inline std::vector<OperationRow> default_operation_rows() {
  using std::int32_t;
  using std::string_view;
  // Fixes both flags to true and lays out the values in the setter definition's order: root key,
  // sub key, value name, number. Operation 14 thus writes 0 to EnableClipboardHistory, while the
  // other seven write 1.
  auto registry_integer = [](std::int64_t id, string_view hkey, string_view sub_key, string_view value_name,
                             int32_t value) {
    return OperationRow{id, "RegistryIntegerValueSetter", true, true, {hkey, sub_key, value_name, value}};
  };
  // Trailing `false` values in the checker rows are the "expected" parameter: the DLL export, the
  // MAC prefixes and the serials are expected to be absent. The literals wrapped in
  // string_view(...) are marked as text outright, as a bare literal is a pointer, which could also
  // convert to bool. Operation 21 is built like the rest, only with is_enabled false.
  return {
      {2,
       "DllExportChecker",
       true,
       false,
       {string_view("kernel32.dll"), string_view("wine_get_unix_file_name"), false}},
      {3, "WindowsHotkeyBlocker", true, false, {StringList::Hotkeys}},
      {4, "MacAddressChecker", true, false, {StringList::MacPrefixes, false}},
      {5,
       "ProcessMonitor",
       true,
       true,
       {StringList::AllowedProcesses, StringList::AllowedSigners, StringList::AllowedUnsignedHashes}},
      {6, "SleepBlocker", true, false, {}},
      registry_integer(7, kCurrentUser, kExplorerPolicies, "DisableTaskMgr", 1),
      registry_integer(8, kCurrentUser, kExplorerPolicies, "NoLogoff", 1),
      registry_integer(9, kCurrentUser, kExplorerPolicies, "NoDriveTypeAutoRun", 1),
      registry_integer(10, kCurrentUser, kSystemPolicies, "DisableChangePassword", 1),
      registry_integer(11, kCurrentUser, kSystemPolicies, "DisableLockWorkstation", 1),
      registry_integer(12, kLocalMachine, kSystemPolicies, "HideFastUserSwitching", 1),
      registry_integer(13, kCurrentUser, kSystemPolicies, "DisableTaskMgr", 1),
      registry_integer(14, kCurrentUser, "Software\\Microsoft\\input\\Settings", "EnableClipboardHistory", 0),
      {15,
       "RegistrySetStringValue",
       true,
       true,
       {kLocalMachine,
        string_view("Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
                    "Options\\psexec.exe"),
        string_view("Debugger"), string_view("svchost.exe")}},
      {16, "SerialChecker", true, false, {StringList::VmSerials, false}},
      {17, "UpdateBlocker", true, true, {true}},
      {18, "TaskBlocker", true, true, {}},
      {19, "PowerButtonBlocker", true, true, {}},
      {20, "PowerEventMonitor", true, true, {}},
      {21, "VmDetector", false, true, {}},
  };
}

}  // namespace lockdown_model::detail
