/*
 * Wraps the platform's registry calls for this plugin. An opened key is handed back in an owner
 * that also holds the registry it came from, and its raw handle serves the value reads. Failures
 * are returned as system errors for the caller to log.
 */
#include "registry_keys.hpp"

#include <vector>

#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace plugin_keyboard_layout {

std::expected<platform::ScopedKey, platform::OsError> open_key(std::u16string_view path) {
  auto registry = platform::registry();
  auto key = registry->open_key(platform::kHkeyLocalMachine, path, 0, platform::kKeyRead);
  if (!key) return std::unexpected(key.error());
  return platform::ScopedKey(std::move(registry), *key);
}

std::expected<std::string, platform::OsError> read_text(platform::Hkey key, std::u16string_view name) {
  auto registry = platform::registry();
  platform::Dword type = 0;
  platform::Dword size = 0;
  // The first query passes no buffer and gets just the type and the size in bytes, so a value of
  // another type is refused before anything is allocated.
  if (auto sized = registry->query_value(key, name, &type, nullptr, &size); !sized)
    return std::unexpected(sized.error());
  if (type != platform::kRegSz && type != platform::kRegExpandSz)
    return std::unexpected(
        platform::OsError(platform::hresult_from_win32(platform::kErrorInvalidData), "the value is not a text"));
  std::vector<std::byte> data(size);
  if (auto read = registry->query_value(key, name, &type, data.data(), &size); !read)
    return std::unexpected(read.error());
  // The second query may report a smaller size, so the unused tail is cut before decoding. Stored
  // terminators, if there are any, are removed afterwards.
  data.resize(size);
  auto units = platform::utf16_from_bytes(data);
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return platform::from_utf16_lossy(units);
}

bool has_value(platform::Hkey key, std::u16string_view name) {
  // Asks for the size alone. Any failure counts as absence, not only a missing value.
  platform::Dword size = 0;
  return platform::registry()->query_value(key, name, nullptr, nullptr, &size).has_value();
}

}  // namespace plugin_keyboard_layout
