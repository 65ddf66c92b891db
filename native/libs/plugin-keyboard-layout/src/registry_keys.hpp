// Registry keys under HKEY_LOCAL_MACHINE opened for reading, closed when
// their owner goes, and their text values decoded by exact value name.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/registry.hpp"
#include "platform/scoped_key.hpp"

namespace plugin_keyboard_layout {

// A key under HKEY_LOCAL_MACHINE opened for reading.
std::expected<platform::ScopedKey, platform::OsError> open_key(std::u16string_view path);

// A REG_SZ or REG_EXPAND_SZ value as text.
std::expected<std::string, platform::OsError> read_text(platform::Hkey key, std::u16string_view name);
bool has_value(platform::Hkey key, std::u16string_view name);

}  // namespace plugin_keyboard_layout
