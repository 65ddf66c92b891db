/*
 * Holds a fixed table of facility names with their operation names and checks a pair of names
 * against it. A check first finds the facility's row and then looks for the operation in that row
 * alone, so a name that belongs to another facility does not count. When either name is unknown,
 * the error text lists the names that would have been accepted. The table is built at compile time
 * and doesn't change, so both functions can be called from any thread without a lock.
 */
#include "sim/operations.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace platform::sim {

namespace {

// Every operation of every facility, as the facilities name them in their
// calls. A new operation is listed here, or faults cannot be injected into it.
constexpr std::array kOperations = {
    FacilityOperations{"audio",
                       {"CoCreateInstance", "EnumAudioEndpoints", "RegisterEndpointNotificationCallback",
                        "UnregisterEndpointNotificationCallback", "GetDevice", "GetSessionEnumerator",
                        "RegisterSessionNotification", "UnregisterSessionNotification", "GetSessionInstanceIdentifier",
                        "GetDisplayName", "GetProcessId", "RegisterAudioSessionNotification",
                        "UnregisterAudioSessionNotification", "GetMute", "SetMute", "IUnknown::Release"}},
    FacilityOperations{"battery", {"CreateManager", "EnumerateBatteries"}},
    FacilityOperations{"child_processes", {"CreateProcessW"}},
    FacilityOperations{
        "clipboard",
        {"OpenClipboard", "GetClipboardData", "SetClipboardData", "EmptyClipboard", "IsClipboardFormatAvailable"}},
    FacilityOperations{"com", {"CoInitializeEx", "CoInitializeSecurity"}},
    FacilityOperations{"disks", {"ListDisks"}},
    FacilityOperations{"display",
                       {"SetupDiGetClassDevsW", "SetupDiEnumDeviceInfo", "SetupDiOpenDevRegKey", "RegQueryValueExA",
                        "RegCloseKey", "SetupDiGetDeviceRegistryPropertyA", "SetupDiDestroyDeviceInfoList"}},
    FacilityOperations{
        "files",
        {"CreateFileW", "ReadFile", "GetLongPathNameW", "GetFileAttributesW", "GetModuleHandleA", "GetProcAddress"}},
    FacilityOperations{"firmware", {"NtEnumerateSystemEnvironmentValuesEx", "NtQuerySystemEnvironmentValueEx"}},
    FacilityOperations{"handles", {"CloseHandle"}},
    FacilityOperations{"keyboard", {"GetModuleHandleW", "SetWindowsHookExW", "UnhookWindowsHookEx"}},
    FacilityOperations{"keyboard_layouts",
                       {"EnumEnabledLayoutOrTip", "GetKeyboardLayoutNameW", "LoadKeyboardLayoutW",
                        "SystemParametersInfoW", "PostMessageW", "GetLocaleInfoW", "LCIDToLocaleName",
                        "CurrentInputMethodLanguageTag", "CoCreateInstance", "ActivateProfile"}},
    FacilityOperations{
        "memory",
        {"NtAllocateVirtualMemory", "NtProtectVirtualMemory", "NtFlushInstructionCache", "NtFreeVirtualMemory"}},
    FacilityOperations{"network", {"GetAdaptersInfo"}},
    FacilityOperations{"objects", {"NtOpenDirectoryObject", "NtQueryDirectoryObject", "NtClose"}},
    FacilityOperations{
        "power",
        {"PowerCreateRequest", "PowerSetRequest", "PowerClearRequest", "PowerGetActiveScheme", "PowerSetActiveScheme",
         "PowerReadACValueIndex", "PowerReadDCValueIndex", "PowerWriteACValueIndex", "PowerWriteDCValueIndex",
         "RegisterPowerSettingNotification", "UnregisterPowerSettingNotification"}},
    FacilityOperations{
        "processor",
        {"QueryPerformanceFrequency", "QueryPerformanceCounter", "IsWow64Process2", "GetProcessInformation",
         "NtQueryInformationThread", "NtSetInformationThread", "GetProcessAffinityMask"}},
    FacilityOperations{
        "process_creation",
        {"InitializeProcThreadAttributeList", "UpdateProcThreadAttribute", "DeleteProcThreadAttributeList",
         "CreateEnvironmentBlock", "DestroyEnvironmentBlock", "CreateProcessAsUserW"}},
    FacilityOperations{"process_table", {"ListProcesses", "KillProcess", "KillProcessTree", "NetUserEnum"}},
    FacilityOperations{"processes",
                       {"CreateToolhelp32Snapshot", "ProcessIdToSessionId", "OpenProcess", "TerminateProcess",
                        "QueryFullProcessImageNameW", "GetProcessTimes"}},
    FacilityOperations{"profiles", {"LoadUserProfileW", "UnloadUserProfile"}},
    FacilityOperations{"registry",
                       {"RegCreateKeyExW", "RegOpenKeyExW", "RegCloseKey", "RegQueryValueExW", "RegSetValueExW",
                        "RegDeleteValueW", "RegDeleteTreeW", "RegEnumKeyExW", "RegEnumValueW"}},
    FacilityOperations{
        "security",
        {"OpenProcessToken", "DuplicateTokenEx", "GetTokenInformation", "ConvertSidToStringSidW",
         "ConvertStringSidToSidW", "LookupAccountSidW", "ConvertStringSecurityDescriptorToSecurityDescriptorW",
         "LookupPrivilegeValueW", "AdjustTokenPrivileges"}},
    FacilityOperations{
        "services",
        {"OpenSCManagerW", "OpenServiceW", "StartServiceW", "QueryServiceStatusEx", "ControlService",
         "CloseServiceHandle", "StartServiceCtrlDispatcherW", "RegisterServiceCtrlHandlerExW", "SetServiceStatus"}},
    FacilityOperations{
        "sessions",
        {"WTSGetActiveConsoleSessionId", "WTSQueryUserToken", "WTSEnumerateSessionsW", "WTSQuerySessionInformationW"}},
    FacilityOperations{"system", {"GetWindowsDirectoryW", "GetSystemDirectoryW", "GetComputerNameW"}},
    FacilityOperations{
        "task_scheduler",
        {"CoCreateInstance", "ITaskService::Connect", "ITaskService::GetFolder", "ITaskFolder::GetTasks",
         "ITaskFolder::GetFolders", "ITaskFolder::GetTask", "IRegisteredTaskCollection::get_Count",
         "IRegisteredTaskCollection::get_Item", "ITaskFolderCollection::get_Count", "ITaskFolderCollection::get_Item",
         "IRegisteredTask::get_Enabled", "IRegisteredTask::put_Enabled", "IRegisteredTask::get_Name",
         "IRegisteredTask::get_Path", "IRegisteredTask::get_Definition", "ITaskDefinition::get_RegistrationInfo",
         "IRegistrationInfo::get_Author", "IUnknown::Release"}},
    FacilityOperations{
        "trust",
        {"WinVerifyTrustEx", "WTHelperProvDataFromStateData", "CryptCATAdminAcquireContext",
         "CryptCATAdminCalcHashFromFileHandle", "CryptCATAdminEnumCatalogFromHash",
         "CryptCATAdminReleaseCatalogContext", "CryptCATAdminReleaseContext", "CryptCATCatalogInfoFromContext"}},
    FacilityOperations{"windows",
                       {"RegisterClassExW", "UnregisterClassW", "CreateWindowExW", "DestroyWindow", "GetMessageW",
                        "PeekMessageW", "PostMessageW", "SetWindowLongPtrW", "AddClipboardFormatListener"}},
    FacilityOperations{"windows_update",
                       {"CoCreateInstance", "IAutomaticUpdates::Pause", "IAutomaticUpdates::Resume",
                        "AutomaticUpdatesPaused", "IUnknown::Release"}},
    FacilityOperations{"wmi", {"ConnectServer", "ExecQuery", "ExecNotificationQuery", "Next", "Release"}},
};

}  // namespace

// The span views the static table itself, and the names in it are string literals, so it stays
// valid for the whole run of the program. A reader that walks a row's operations has to stop at
// the first empty name, as check_operation does when it builds its message, because a short row is
// padded: "battery" has 2 names and 18 empty slots.
std::span<const FacilityOperations> facility_operations() { return kOperations; }

// Accepts a pair such as "network" and "GetAdaptersInfo" and returns success without a value. Both
// names are compared exactly, including case, so "getadaptersinfo" is refused. The facility
// matters because some operations appear in several rows: "PostMessageW" is valid for "windows"
// and for "keyboard_layouts", but not for "clipboard".
OsResult<void> check_operation(std::string_view facility, std::string_view operation) {
  // The search stops at the first row with this name, so the operations of a facility have to stay
  // together in one row; names in a second row for the same facility would not be found.
  auto known = std::find_if(kOperations.begin(), kOperations.end(),
                            [&](const FacilityOperations& f) { return f.facility == facility; });
  // An unknown facility is reported before the operation is looked at, since there is no row to
  // search or to list. An empty facility name ends up here too, because no row has one.
  if (known == kOperations.end()) {
    std::string names;
    // The separator depends on whether anything has been added yet, which gives "audio, battery,
    // ..." in table order, with no comma at either end.
    for (const auto& f : kOperations) names += (names.empty() ? "" : ", ") + std::string(f.facility);
    // The Win32 code is wrapped as an HRESULT, the form OsError is constructed with here, and the
    // message carries the rejected name and the choices.
    return std::unexpected(OsError(hresult_from_win32(kErrorInvalidParameter),
                                   fmt::format("unknown facility {} (facilities: {})", facility, names)));
  }
  const auto& ops = known->operations;
  // The test for an empty operation is needed because the unused slots of a row are empty strings:
  // without it, "" would match the padding of "battery" and be accepted. The search itself may run
  // across the padding, since a name that isn't empty can't match there.
  if (!operation.empty() && std::find(ops.begin(), ops.end(), operation) != ops.end()) return {};
  std::string names;
  for (auto op : ops) {
    // Stops at the padding so that the message doesn't end in a run of commas. A row that used all
    // 20 slots would have no empty name, and the loop would then end with the array.
    if (op.empty()) break;
    names += (names.empty() ? "" : ", ") + std::string(op);
  }
  // For "NtClose" with "network" the text reads: unknown operation NtClose of network (operations:
  // GetAdaptersInfo).
  return std::unexpected(
      OsError(hresult_from_win32(kErrorInvalidParameter),
              fmt::format("unknown operation {} of {} (operations: {})", operation, facility, names)));
}

}  // namespace platform::sim
