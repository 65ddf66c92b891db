// The security facility: access tokens and SIDs (advapi32).
#pragma once

#include <cstddef>
#include <string>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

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
  virtual OsResult<void> get_token_information(Handle token, Dword info_class, std::byte* buffer,
                                               Dword length, Dword* return_length) = 0;
  // ConvertSidToStringSidW on a binary SID; the system string is copied and
  // released with LocalFree before returning.
  virtual OsResult<std::u16string> convert_sid_to_string_sid(const std::byte* sid) = 0;
};

}  // namespace platform
