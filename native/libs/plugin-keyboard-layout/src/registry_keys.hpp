// Registry keys under HKEY_LOCAL_MACHINE opened for reading, closed when
// their owner goes, and their text values decoded by exact value name.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <memory>

#include "platform/registry.hpp"
#include "platform/scoped_handle.hpp"

namespace plugin_keyboard_layout {

struct RegistryKeyTraits {
  struct Value {
    std::shared_ptr<platform::Registry> registry;
    platform::Hkey key{};
  };
  static Value none() noexcept { return {}; }
  static bool is_none(const Value& v) noexcept { return !v.registry; }
  static void close(const Value& v) noexcept { (void)v.registry->close_key(v.key); }
};

class OpenKey {
 public:
  static std::expected<OpenKey, platform::OsError> open(std::u16string_view path);
  platform::Hkey key() const { return owner_.get().key; }

 private:
  explicit OpenKey(RegistryKeyTraits::Value value) : owner_(std::move(value)) {}
  platform::ScopedHandle<RegistryKeyTraits> owner_;
};

// A REG_SZ or REG_EXPAND_SZ value as text.
std::expected<std::string, platform::OsError> read_text(platform::Hkey key, std::u16string_view name);
bool has_value(platform::Hkey key, std::u16string_view name);

}  // namespace plugin_keyboard_layout
