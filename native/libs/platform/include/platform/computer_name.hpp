// The computer's NetBIOS name (kernel32).
#pragma once

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// MAX_COMPUTERNAME_LENGTH: the name's characters, without the NUL.
inline constexpr Dword kMaxComputerNameLength = 15;

class ComputerName {
 public:
  virtual ~ComputerName() = default;

  // GetComputerNameW into `buffer` of `size` units: on success `size` is the
  // name's length without the NUL; when it does not fit, ERROR_BUFFER_OVERFLOW
  // with `size` set to the units needed with the NUL (buffer untouched).
  virtual OsResult<void> get_computer_name(char16_t* buffer, Dword& size) = 0;
};

}  // namespace platform
