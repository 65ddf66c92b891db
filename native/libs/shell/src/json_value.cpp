/*
 * Hands out a value, held either as ready JSON text or as a DOM, in the form the caller needs.
 * Held text must pass the strict check as exactly one JSON value before either form is given.
 */
#include "shell/json_value.hpp"

#include "strict_json/reader.hpp"

namespace shell {

Result<void> check_json_text(std::string_view text) {
  strict_json::Reader in(text);
  strict_json::Status s = in.begin_document();
  if (s) {
    auto v = in.read_value();
    if (!v) s = std::unexpected(std::move(v.error()));
  }
  if (s) s = in.end_document();
  if (!s) return fail(ShellError::Kind::NotOneJsonValue, s.error().text());
  return {};
}

Result<std::string> JsonValue::page_text() const {
  if (const auto* text = std::get_if<JsonText>(&value_)) {
    HV_TRY_VOID(check_json_text(text->text));
    return text->text;
  }
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default handler would throw.
  return std::get<nlohmann::json>(value_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json JsonValue::dom() const {
  if (const auto* text = std::get_if<JsonText>(&value_)) {
    // Text that fails the check comes back as null, just like a genuine JSON null.
    if (!check_json_text(text->text)) return nullptr;
    return nlohmann::json::parse(text->text, nullptr, false);
  }
  return std::get<nlohmann::json>(value_);
}

}  // namespace shell
