// Windows-shaped value types shared by every facility of the seam. Names
// differ from the Windows headers' macros on purpose, so a backend may include
// both.
#pragma once

#include <compare>
#include <cstdint>

namespace platform {

using Dword = std::uint32_t;
using Qword = std::uint64_t;
// HRESULT: negative values are failures. Win32 error codes map into it with
// hresult_from_win32, NTSTATUS values with hresult_from_nt.
using Hresult = std::int32_t;

// An opaque kernel object handle (HANDLE). The backend gives it meaning; 0 and
// kInvalidHandle are "no handle".
struct Handle {
  std::uint64_t value = 0;
  friend constexpr auto operator<=>(Handle, Handle) = default;
};

// INVALID_HANDLE_VALUE (all bits set; also the current-process pseudo-handle).
inline constexpr Handle kInvalidHandle{~std::uint64_t{0}};

constexpr bool is_no_handle(Handle h) { return h.value == 0 || h == kInvalidHandle; }

constexpr Hresult hresult_from_win32(Dword code) {
  return static_cast<Hresult>(code) <= 0 ? static_cast<Hresult>(code)
                                         : static_cast<Hresult>((code & 0x0000FFFFu) | 0x80070000u);
}

// HRESULT_FROM_NT: the NTSTATUS with the facility-NT bit set.
constexpr Hresult hresult_from_nt(std::uint32_t status) { return static_cast<Hresult>(status | 0x10000000u); }

// Win32 error codes used by the facilities (ERROR_* in the Windows headers).
inline constexpr Dword kErrorSuccess = 0;
inline constexpr Dword kErrorFileNotFound = 2;
inline constexpr Dword kErrorPathNotFound = 3;
inline constexpr Dword kErrorAccessDenied = 5;
inline constexpr Dword kErrorInvalidHandle = 6;
inline constexpr Dword kErrorNotEnoughMemory = 8;
inline constexpr Dword kErrorInvalidData = 13;
inline constexpr Dword kErrorNotReady = 21;
inline constexpr Dword kErrorGenFailure = 31;
inline constexpr Dword kErrorInvalidParameter = 87;
inline constexpr Dword kErrorBufferOverflow = 111;
inline constexpr Dword kErrorInsufficientBuffer = 122;
inline constexpr Dword kErrorInvalidName = 123;
inline constexpr Dword kErrorBadPathname = 161;
inline constexpr Dword kErrorAlreadyExists = 183;
inline constexpr Dword kErrorNoData = 232;
inline constexpr Dword kErrorMoreData = 234;
inline constexpr Dword kErrorModNotFound = 126;
inline constexpr Dword kErrorNoMoreItems = 259;
inline constexpr Dword kErrorNotFound = 1168;
inline constexpr Dword kErrorNoToken = 1008;
inline constexpr Dword kErrorKeyDeleted = 1018;
inline constexpr Dword kErrorNoUnicodeTranslation = 1113;
inline constexpr Dword kErrorPrivilegeNotHeld = 1314;
inline constexpr Dword kErrorUnknownRevision = 1305;
inline constexpr Dword kErrorNoneMapped = 1332;
inline constexpr Dword kErrorInvalidSid = 1337;
inline constexpr Dword kErrorInternalError = 1359;

// A few HRESULTs that callers compare against.
inline constexpr Hresult kSOk = 0;
inline constexpr Hresult kEFail = static_cast<Hresult>(0x80004005u);
inline constexpr Hresult kEAccessDenied = hresult_from_win32(kErrorAccessDenied);
inline constexpr Hresult kEInvalidArg = hresult_from_win32(kErrorInvalidParameter);

}  // namespace platform
