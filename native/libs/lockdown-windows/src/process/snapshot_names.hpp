// The fixed names of the kill policy and the small text helpers its parts
// share.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lockdown_windows/paths.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::process::snapshot {

inline constexpr const char* kTarget = "lockdown_windows::process::snapshot";

// Compared exactly, without lower-casing (exclude_app_parents only).
inline constexpr const char* kSystemProcessNames[] = {
    "explorer.exe", "services.exe", "svchost.exe", "System Idle Process", "System",
    "smss.exe",     "csrss.exe",    "wininit.exe", "lsass.exe",           "winlogon.exe"};

// Compared with the lower-cased image name.
inline const std::set<std::string, std::less<>> kOwnStartedNames = {"halvarin.exe", "lockdown.exe",
                                                                    "halvarintoolboxservice.exe"};
inline const std::set<std::string, std::less<>> kExemptNames = {"explorer.exe", "halvarin.exe", "lockdown.exe",
                                                                "halvarintoolboxservice.exe", "service.exe"};
inline const std::set<std::string, std::less<>> kLegalDesktopParents = {"explorer.exe", "halvarintoolboxservice.exe"};
// Compared exactly.
inline const std::set<std::string, std::less<>> kServiceAccountNames = {"SYSTEM", "LOCAL SERVICE", "NETWORK SERVICE"};

// The image name in ASCII lower case (invalid UTF-16 replaced).
inline std::string lower_name(std::u16string_view name) {
  auto text = platform::from_utf16_lossy(name);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A path for the log: "unknown" when there is none.
inline std::string path_text(const std::optional<std::u16string>& path) {
  return path ? platform::from_utf16_lossy(*path) : std::string("unknown");
}

// One whitelist entry against a process's path (or image name) `text` (valid
// UTF-8, `as_path` the same text as UTF-16): an absolute entry matches the
// same path; any other entry the same text under ASCII case folding.
inline bool whitelist_entry_matches(const std::u16string& entry, const std::u16string& as_path,
                                    const std::string& text) {
  if (paths::is_absolute(entry)) return paths::same_path(entry, as_path);
  auto utf8 = platform::from_utf16(entry);
  if (!utf8 || utf8->size() != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char a = (*utf8)[i], b = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace lockdown_windows::process::snapshot
