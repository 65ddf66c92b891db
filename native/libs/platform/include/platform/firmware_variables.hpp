// The firmware's (UEFI) variables as ntdll gives them (the list of their
// names with vendor GUIDs, the value of one variable) and the token
// privilege that reading them needs (advapi32).
// Reached through the backend set: `platform::firmware_variables()`,
// `platform::privileges()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/guid.hpp"
#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// SYSTEM_ENVIRONMENT_INFORMATION_CLASS: SystemEnvironmentNameInformation.
inline constexpr Dword kVariableInformationNames = 1;
inline constexpr std::uint32_t kStatusVariableNotFound = 0xC0000100;
inline constexpr std::uint32_t kStatusPrivilegeNotHeld = 0xC0000061;
inline constexpr std::uint32_t kStatusNotImplemented = 0xC0000002;

// EFI_GLOBAL_VARIABLE.
inline constexpr Guid kEfiGlobalVariable = guid("8be4df61-93ca-11d2-aa0d-00e098032b8c");

// VARIABLE_NAME of the name list: the offset of the next entry (0 for the
// last), the vendor GUID, then the name in UTF-16 with a NUL.
inline constexpr std::size_t kVariableNameHeaderSize = 20;

class FirmwareVariables {
 public:
  virtual ~FirmwareVariables() = default;

  // NtEnumerateSystemEnvironmentValuesEx(information_class, buffer, &length):
  // STATUS_BUFFER_TOO_SMALL with the length needed; STATUS_NOT_IMPLEMENTED
  // on a machine without UEFI.
  virtual OsResult<void> enumerate_values(Dword information_class, std::byte* buffer, Dword* length) = 0;
  // NtQuerySystemEnvironmentValueEx(name as a counted string, vendor, buffer,
  // &length, &attributes): STATUS_BUFFER_TOO_SMALL with the length needed,
  // STATUS_VARIABLE_NOT_FOUND. Both calls fail with STATUS_PRIVILEGE_NOT_HELD
  // unless the process enabled the system-environment privilege.
  virtual OsResult<void> query_value(std::u16string_view name, const Guid& vendor, std::byte* buffer, Dword* length,
                                     Dword* attributes) = 0;
};

// Token access right and privilege attributes.
inline constexpr Dword kTokenAdjustPrivileges = 0x0020;
inline constexpr Dword kSePrivilegeEnabled = 0x2;
inline constexpr Dword kErrorNotAllAssigned = 1300;
inline constexpr Dword kErrorNoSuchPrivilege = 1313;
inline constexpr std::u16string_view kSeSystemEnvironmentName = u"SeSystemEnvironmentPrivilege";

struct Luid {
  Dword low_part = 0;
  std::int32_t high_part = 0;
  friend bool operator==(const Luid&, const Luid&) = default;
};
struct LuidAndAttributes {
  Luid luid;
  Dword attributes = 0;
};

class Privileges {
 public:
  virtual ~Privileges() = default;

  // LookupPrivilegeValueW on the local system: ERROR_NO_SUCH_PRIVILEGE for
  // a name it does not know.
  virtual OsResult<Luid> lookup_privilege_value(std::u16string_view name) = 0;
  // AdjustTokenPrivileges(token, FALSE, the privileges, no previous state).
  // The call's quiet partial success (ERROR_NOT_ALL_ASSIGNED: a privilege the
  // token does not hold) is a failure here.
  virtual OsResult<void> adjust_token_privileges(Handle token, std::span<const LuidAndAttributes> privileges) = 0;
};

}  // namespace platform
