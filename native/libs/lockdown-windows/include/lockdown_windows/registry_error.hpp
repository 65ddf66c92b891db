// RegistryError: the context of every registry failure report, also used by
// the token-user and SID operations.
#pragma once

#include <cstdint>
#include <string>

namespace lockdown_windows::registry {

class RegistryError {
 public:
  enum class Kind : std::uint8_t { OpenKey, SetValue, DeleteSubKey, DeleteValue, GetValue, Token, SidError };

  // The key path that could not be opened or created.
  static RegistryError OpenKey(std::string key_name) { return {Kind::OpenKey, std::move(key_name)}; }
  static RegistryError SetValue() { return {Kind::SetValue, {}}; }
  static RegistryError DeleteSubKey() { return {Kind::DeleteSubKey, {}}; }
  static RegistryError DeleteValue() { return {Kind::DeleteValue, {}}; }
  static RegistryError GetValue() { return {Kind::GetValue, {}}; }
  static RegistryError Token() { return {Kind::Token, {}}; }
  static RegistryError SidError() { return {Kind::SidError, {}}; }

  Kind kind() const { return kind_; }
  const std::string& key_name() const { return key_name_; }
  friend bool operator==(const RegistryError&, const RegistryError&) = default;

 private:
  RegistryError(Kind kind, std::string key_name) : kind_(kind), key_name_(std::move(key_name)) {}
  Kind kind_;
  std::string key_name_;
};

std::string display(const RegistryError& error);
std::string debug_text(const RegistryError& error);

}  // namespace lockdown_windows::registry
