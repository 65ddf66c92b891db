// Registry access for the registry handlers: root-key names, values and keys,
// and the redirection of per-user roots to the interactive user's hive.
//
// Failures are error reports: the Windows error at the root, a RegistryError
// above it; callers use the report's plain text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/report.hpp"
#include "lockdown_windows/error.hpp"
#include "lockdown_windows/registry_error.hpp"
#include "platform/registry.hpp"

namespace lockdown_windows::registry {

using platform::Hkey;

template <class T>
using RegistryResult = base::Result<T, RegistryError>;

// The registry view to address. Native adds no flag to any access mask: a
// 64-bit program works in the 64-bit view.
enum class RegistryView { Native, Wow64_64, Wow64_32 };

// Value data with its type.
class RegistryValue {
 public:
  static RegistryValue dword(std::uint32_t value);
  static RegistryValue qword(std::uint64_t value);
  static RegistryValue string(std::string text);         // REG_SZ
  static RegistryValue expand_string(std::string text);  // REG_EXPAND_SZ
  static RegistryValue multi_string(std::vector<std::string> texts);
  static RegistryValue binary(std::vector<std::byte> bytes);
  // Any type with its raw bytes.
  static RegistryValue raw(platform::Dword type, std::vector<std::byte> bytes);

  platform::Dword type() const { return type_; }
  // The bytes RegSetValueExW takes: texts UTF-16 with their NULs, numbers
  // little-endian.
  const std::vector<std::byte>& bytes() const { return bytes_; }
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;

 private:
  RegistryValue(platform::Dword type, std::vector<std::byte> bytes) : type_(type), bytes_(std::move(bytes)) {}
  platform::Dword type_;
  std::vector<std::byte> bytes_;
};

// Dword(1), String("x"), MultiString(["a", "b"]), Binary("0A0B"), ...
std::string debug_text(const RegistryValue& value);
// "HKEY_LOCAL_MACHINE" for a predefined key, else its value in hex.
std::string debug_text_of_hkey(Hkey key);

// One user session as Windows lists it (log fields only).
struct SessionInfo {
  std::uint32_t session_id = 0;
  std::u16string win_station_name;  // unpaired surrogates replaced by U+FFFD
  std::uint32_t state = 0;          // WTS_CONNECTSTATE_CLASS
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};
// SessionInfo { session_id: 1, win_station_name: "Console", state: 0 }
std::string debug_text(const SessionInfo& session);

struct ResolvedKey {
  Hkey root;
  std::string path;
};

// One of the five root-key names, exactly as written.
WindowsResult<Hkey> parse_hkey(std::string_view name);

// HKEY_CURRENT_USER and HKEY_CLASSES_ROOT become the interactive user's keys
// under HKEY_USERS ("<sid>\path", "<sid>_Classes\path"); other roots stay.
RegistryResult<ResolvedKey> resolve_user_key(Hkey root, std::string_view key_path);

// The SID of the user of the active console session (or of the one active
// session that runs the desktop program), in its string form.
RegistryResult<std::string> get_current_user_sid();

// Creates the key and every missing key above it, then writes the value.
RegistryResult<void> set_registry_value(Hkey root, std::string_view key_path, std::string_view value_name,
                                        const RegistryValue& data, RegistryView view = RegistryView::Native);
// A REG_SZ or REG_EXPAND_SZ value (unexpanded), trailing NULs removed.
RegistryResult<std::string> get_registry_string(Hkey root, std::string_view key_path, std::string_view value_name,
                                                RegistryView view = RegistryView::Native);
// A REG_DWORD, or a REG_QWORD below 2^32.
RegistryResult<std::uint32_t> get_registry_u32(Hkey root, std::string_view key_path, std::string_view value_name,
                                               RegistryView view = RegistryView::Native);
// A value of any type.
RegistryResult<RegistryValue> get_registry_value(Hkey root, std::string_view key_path, std::string_view value_name,
                                                 RegistryView view = RegistryView::Native);
RegistryResult<void> delete_registry_value(Hkey root, std::string_view key_path, std::string_view value_name,
                                           RegistryView view = RegistryView::Native);
// The key with everything beneath it.
RegistryResult<void> delete_registry_subkey(Hkey root, std::string_view key_path,
                                            RegistryView view = RegistryView::Native);
// Deletes the key when it holds neither keys nor values: true when deleted,
// false when it holds something or is missing.
RegistryResult<bool> delete_registry_key_if_empty(Hkey root, std::string_view key_path,
                                                  RegistryView view = RegistryView::Native);
// False when the key is missing; an unreadable key is an OpenKeyError, a
// per-user root without a user hive a UserTokenError.
WindowsResult<bool> registry_key_exists(Hkey root, std::string_view key_path, RegistryView view = RegistryView::Native);

}  // namespace lockdown_windows::registry
