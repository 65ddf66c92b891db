// The registry facility: the Reg* calls of advapi32, one method per call, with
// Windows' inputs, outputs and result codes (ERROR_* as HRESULTs in OsError).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// A registry key handle (HKEY). The predefined root keys are valid handles in
// every call and are never really closed.
struct Hkey {
  std::uint64_t value = 0;
  friend constexpr auto operator<=>(Hkey, Hkey) = default;
};

inline constexpr Hkey kHkeyClassesRoot{0x80000000};
inline constexpr Hkey kHkeyCurrentUser{0x80000001};
inline constexpr Hkey kHkeyLocalMachine{0x80000002};
inline constexpr Hkey kHkeyUsers{0x80000003};
inline constexpr Hkey kHkeyCurrentConfig{0x80000005};

constexpr bool is_predefined_key(Hkey key) { return key.value >= 0x80000000 && key.value <= 0x80000006; }
// "HKEY_LOCAL_MACHINE" for a predefined key, "" for any other.
std::string_view predefined_key_name(Hkey key);

// Access rights (REGSAM).
inline constexpr Dword kKeyQueryValue = 0x0001;
inline constexpr Dword kKeySetValue = 0x0002;
inline constexpr Dword kKeyCreateSubKey = 0x0004;
inline constexpr Dword kKeyEnumerateSubKeys = 0x0008;
inline constexpr Dword kKeyNotify = 0x0010;
inline constexpr Dword kKeyCreateLink = 0x0020;
inline constexpr Dword kKeyWow64_64Key = 0x0100;
inline constexpr Dword kKeyWow64_32Key = 0x0200;
inline constexpr Dword kDeleteAccess = 0x00010000;
inline constexpr Dword kReadControl = 0x00020000;
inline constexpr Dword kKeyRead = 0x00020019;
inline constexpr Dword kKeyWrite = 0x00020006;
inline constexpr Dword kKeyAllAccess = 0x000F003F;

// Value types (REG_*).
inline constexpr Dword kRegNone = 0;
inline constexpr Dword kRegSz = 1;
inline constexpr Dword kRegExpandSz = 2;
inline constexpr Dword kRegBinary = 3;
inline constexpr Dword kRegDword = 4;
inline constexpr Dword kRegDwordBigEndian = 5;
inline constexpr Dword kRegLink = 6;
inline constexpr Dword kRegMultiSz = 7;
inline constexpr Dword kRegQword = 11;
// "REG_SZ" and so on; "" for an unknown type.
std::string_view reg_type_name(Dword type);

// RegCreateKeyExW dispositions.
inline constexpr Dword kRegCreatedNewKey = 1;
inline constexpr Dword kRegOpenedExistingKey = 2;

struct CreatedKey {
  Hkey key;
  Dword disposition = 0;
};

struct EnumeratedValue {
  std::u16string name;
  Dword type = kRegNone;
  Dword data_size = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // RegCreateKeyExW: opens `sub_key` under `key`, creating it and every missing
  // key above it. Options other than 0 are not supported.
  virtual OsResult<CreatedKey> create_key(Hkey key, std::u16string_view sub_key, Dword options, Dword access) = 0;
  // RegOpenKeyExW. An empty `sub_key` opens `key` itself anew.
  virtual OsResult<Hkey> open_key(Hkey key, std::u16string_view sub_key, Dword options, Dword access) = 0;
  // RegCloseKey.
  virtual OsResult<void> close_key(Hkey key) = 0;

  // RegQueryValueExW. `type` and `data` may be null; with `data` null the call
  // reports the size in *data_size. When *data_size is too small the call fails
  // with ERROR_MORE_DATA and sets *data_size to the size needed.
  virtual OsResult<void> query_value(Hkey key, std::u16string_view value_name, Dword* type, std::byte* data,
                                     Dword* data_size) = 0;
  // RegSetValueExW. An empty name is the key's default value.
  virtual OsResult<void> set_value(Hkey key, std::u16string_view value_name, Dword type,
                                   std::span<const std::byte> data) = 0;
  // RegDeleteValueW.
  virtual OsResult<void> delete_value(Hkey key, std::u16string_view value_name) = 0;
  // RegDeleteTreeW: deletes `sub_key` with everything beneath it; with an empty
  // `sub_key`, everything beneath `key` but not `key` itself.
  virtual OsResult<void> delete_tree(Hkey key, std::u16string_view sub_key) = 0;

  // RegEnumKeyExW: the name of the index-th sub-key; ERROR_NO_MORE_ITEMS past the last.
  virtual OsResult<std::u16string> enum_key(Hkey key, Dword index) = 0;
  // RegEnumValueW: name, type and size of the index-th value.
  virtual OsResult<EnumeratedValue> enum_value(Hkey key, Dword index) = 0;
};

}  // namespace platform
