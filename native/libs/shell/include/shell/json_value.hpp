// A JSON value on its way to a page: a DOM (written compactly, keys sorted)
// or the exact text its producer wrote, for results and payloads whose key
// order or number text is fixed. The bridge writes the value into page
// script, so a text is sent only when it is exactly one JSON value.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/error.hpp"

namespace shell {

// The exact JSON text of one value, as its producer wrote it.
struct JsonText {
  explicit JsonText(std::string json) : text(std::move(json)) {}
  std::string text;
};

class JsonValue {
 public:
  JsonValue() = default;
  // Anything nlohmann-json takes: null, booleans, numbers, texts, DOMs.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, JsonValue> && !std::same_as<std::remove_cvref_t<T>, JsonText> &&
             std::constructible_from<nlohmann::json, T>)
  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): the constraint excludes JsonValue itself
  JsonValue(T&& value) : value_(nlohmann::json(std::forward<T>(value))) {}
  JsonValue(JsonText text) : value_(std::move(text)) {}

  bool is_text() const { return std::holds_alternative<JsonText>(value_); }
  // The text sent to a page: the producer's text when it is exactly one
  // JSON value (else "not one JSON value: ..."), or the DOM written out.
  Result<std::string> page_text() const;
  // The value as a DOM (a text read back), for the program's own listeners.
  nlohmann::json dom() const;

 private:
  std::variant<nlohmann::json, JsonText> value_;
};

// Whether `text` is exactly one JSON value (blanks around it allowed), read
// by the strict reader with its nesting limit; else the reader's error.
Result<void> check_json_text(std::string_view text);

}  // namespace shell
