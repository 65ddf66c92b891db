// The security facility: access tokens and SIDs (advapi32).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// Token access rights.
inline constexpr Dword kTokenAssignPrimary = 0x0001;
inline constexpr Dword kTokenDuplicate = 0x0002;
inline constexpr Dword kTokenQuery = 0x0008;
inline constexpr Dword kTokenAdjustDefault = 0x0080;
inline constexpr Dword kTokenAdjustSessionId = 0x0100;
inline constexpr Dword kTokenRead = 0x00020008;

// SECURITY_IMPERSONATION_LEVEL and TOKEN_TYPE.
inline constexpr Dword kSecurityImpersonation = 2;
inline constexpr Dword kTokenPrimary = 1;
inline constexpr Dword kTokenImpersonation = 2;

// WELL_KNOWN_SID_TYPE values the system tests.
inline constexpr Dword kWinLocalSystemSid = 22;
inline constexpr Dword kWinLocalServiceSid = 23;
inline constexpr Dword kWinNetworkServiceSid = 24;

// SID_NAME_USE of an account.
inline constexpr Dword kSidTypeUser = 1;
inline constexpr Dword kSidTypeAlias = 4;
inline constexpr Dword kSidTypeWellKnownGroup = 5;

inline constexpr Dword kSddlRevision1 = 1;

// TOKEN_INFORMATION_CLASS values.
inline constexpr Dword kTokenUser = 1;
inline constexpr Dword kTokenSessionId = 12;
inline constexpr Dword kTokenElevation = 20;

class Security {
 public:
  virtual ~Security() = default;

  // GetTokenInformation. With TokenUser the buffer receives a TOKEN_USER: a
  // pointer to the SID (inside the same buffer), the attributes, then the SID.
  // A buffer that is too small fails with ERROR_INSUFFICIENT_BUFFER and sets
  // *return_length to the size needed.
  virtual OsResult<void> get_token_information(Handle token, Dword info_class, std::byte* buffer, Dword length,
                                               Dword* return_length) = 0;
  // ConvertSidToStringSidW on a binary SID; the system string is copied and
  // released with LocalFree before returning.
  virtual OsResult<std::u16string> convert_sid_to_string_sid(const std::byte* sid) = 0;

  // OpenProcessToken; the token is the caller's to close.
  virtual OsResult<Handle> open_process_token(Handle process, Dword access) = 0;
  // DuplicateTokenEx without security attributes.
  virtual OsResult<Handle> duplicate_token_ex(Handle token, Dword access, Dword impersonation_level,
                                              Dword token_type) = 0;
  // ConvertStringSidToSidW: the binary SID, copied out of the system's
  // allocation (which is released with LocalFree before returning).
  virtual OsResult<std::vector<std::byte>> convert_string_sid_to_sid(std::u16string_view text) = 0;
  // IsWellKnownSid.
  virtual bool is_well_known_sid(const std::byte* sid, Dword well_known_type) = 0;
  // LookupAccountSidW on the local system. Lengths are in UTF-16 units: on
  // input the buffers' sizes, on output the texts' lengths (without the NUL),
  // or the sizes needed (with the NUL) when the call fails with
  // ERROR_INSUFFICIENT_BUFFER. ERROR_NONE_MAPPED for a SID without an account.
  virtual OsResult<void> lookup_account_sid(const std::byte* sid, char16_t* name, Dword* name_length, char16_t* domain,
                                            Dword* domain_length, Dword* use) = 0;
  // ConvertStringSecurityDescriptorToSecurityDescriptorW: a self-relative
  // descriptor, copied out of the system's allocation.
  virtual OsResult<std::vector<std::byte>> convert_string_security_descriptor(std::u16string_view sddl,
                                                                              Dword revision) = 0;
};

}  // namespace platform
