// The kernel's object namespace (ntdll): opening a directory such as
// "\Device" and reading its entries.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

inline constexpr Dword kDirectoryQuery = 0x0001;
inline constexpr std::uint32_t kStatusNoMoreEntries = 0x8000001A;
inline constexpr std::uint32_t kStatusBufferTooSmall = 0xC0000023;
inline constexpr std::uint32_t kStatusObjectNameNotFound = 0xC0000034;

// OBJECT_DIRECTORY_INFORMATION on x64: the UNICODE_STRINGs Name and TypeName
// (Length, MaximumLength, 4 bytes of padding, Buffer pointer), 16 bytes each.
inline constexpr std::size_t kObjectDirectoryInformationSize = 32;

class ObjectDirectory {
 public:
  virtual ~ObjectDirectory() = default;

  // NtOpenDirectoryObject(access, object attributes with the name, OBJ_CASE_INSENSITIVE).
  virtual OsResult<Handle> open_directory_object(std::u16string_view name, Dword access) = 0;
  // NtQueryDirectoryObject(directory, buffer, length, ReturnSingleEntry,
  // RestartScan, &context, &return_length): the entries' records, a zeroed
  // record, then their strings, the records' Buffer pointers pointing into
  // `buffer`. STATUS_BUFFER_TOO_SMALL with the length needed;
  // STATUS_NO_MORE_ENTRIES after the last entry.
  virtual OsResult<void> query_directory_object(Handle directory, std::byte* buffer, Dword length, bool single_entry,
                                                bool restart_scan, Dword& context, Dword* return_length) = 0;
  // NtClose.
  virtual OsResult<void> close(Handle handle) = 0;
};

}  // namespace platform
