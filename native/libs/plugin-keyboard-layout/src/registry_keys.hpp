// Registry keys under HKEY_LOCAL_MACHINE opened for reading, closed when
// their owner goes, and their text values decoded by exact value name.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/registry.hpp"

namespace plugin_keyboard_layout {

class OpenKey {
 public:
  static std::expected<OpenKey, platform::OsError> open(std::u16string_view path);
  OpenKey(OpenKey&& o) noexcept : key_(o.key_), open_(o.open_) { o.open_ = false; }
  OpenKey& operator=(OpenKey&&) = delete;
  ~OpenKey();
  platform::Hkey key() const { return key_; }

 private:
  explicit OpenKey(platform::Hkey key) : key_(key), open_(true) {}
  platform::Hkey key_;
  bool open_;
};

// A REG_SZ or REG_EXPAND_SZ value as text.
std::expected<std::string, platform::OsError> read_text(platform::Hkey key, std::u16string_view name);
bool has_value(platform::Hkey key, std::u16string_view name);

}  // namespace plugin_keyboard_layout
