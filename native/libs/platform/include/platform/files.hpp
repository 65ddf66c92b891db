// The file facility (kernel32 file calls the system makes itself) and the
// look-up of the modules loaded in the calling process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// CreateFileW access, share modes and dispositions.
inline constexpr Dword kGenericRead = 0x80000000;
inline constexpr Dword kFileShareRead = 0x1;
inline constexpr Dword kFileShareWrite = 0x2;
inline constexpr Dword kFileShareDelete = 0x4;
inline constexpr Dword kOpenExisting = 3;

// GetFileAttributesW answers.
inline constexpr Dword kFileAttributeDirectory = 0x10;
inline constexpr Dword kFileAttributeArchive = 0x20;
inline constexpr Dword kErrorProcNotFound = 127;

class Files {
 public:
  virtual ~Files() = default;

  // CreateFileW of an existing file; the handle is the caller's to close.
  virtual OsResult<Handle> create_file(std::u16string_view path, Dword access, Dword share_mode, Dword disposition) = 0;
  // GetLongPathNameW: the long form of `path` into `buffer` (`length` units).
  // The call's return value: the long path's length without the NUL, or, when
  // it does not fit, the length needed with the NUL (buffer left untouched).
  virtual OsResult<Dword> get_long_path_name(std::u16string_view path, char16_t* buffer, Dword length) = 0;
  // ReadFile (synchronous): up to `size` bytes from the file's position;
  // `*read` is 0 at the end of the file.
  virtual OsResult<void> read_file(Handle file, std::byte* buffer, Dword size, Dword* read) = 0;
  // GetFileAttributesW: the attributes of a file or directory; the call's
  // INVALID_FILE_ATTRIBUTES is the error.
  virtual OsResult<Dword> get_file_attributes(std::u16string_view path) = 0;
  // GetModuleHandleA: a module already loaded in the calling process (nothing
  // is loaded); ERROR_MOD_NOT_FOUND otherwise.
  virtual OsResult<Handle> get_module_handle(std::string_view module_name) = 0;
  // GetProcAddress: the address of an export of the module;
  // ERROR_PROC_NOT_FOUND when it has none of that name.
  virtual OsResult<std::uintptr_t> get_proc_address(Handle module, std::string_view function_name) = 0;
};

}  // namespace platform
