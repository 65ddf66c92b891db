// The system's folders (kernel32 sysinfoapi).
#pragma once

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

class SystemDirectories {
 public:
  virtual ~SystemDirectories() = default;

  // GetWindowsDirectoryW into `buffer` (`size` units): the path's length
  // without the NUL, or, when it does not fit, the size needed with the NUL
  // (buffer untouched).
  virtual OsResult<Dword> get_windows_directory(char16_t* buffer, Dword size) = 0;
  // GetSystemDirectoryW (System32), with the same protocol.
  virtual OsResult<Dword> get_system_directory(char16_t* buffer, Dword size) = 0;
};

}  // namespace platform
