/*
 * Turns the JSON arguments of a command call into typed C++ values, or into the text of a
 * rejection. The work has two layers. The `*_value` readers look at one JSON value and return a
 * bare reason when it does not fit, and the `*_arg` functions, with `read_arg`, find the value by
 * its key and wrap that reason with the key and the command name. A reader therefore stays free of
 * call details and can be reused for the elements of a list. No state is kept between calls.
 */
#include "command/args.hpp"

#include <limits>

#include <fmt/format.h>

#include "command/region.hpp"

namespace app_lib::command {
namespace {

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", shell::describe_json(v), expected);
}

// Stops at the first element the reader refuses and returns that element's reason unchanged, with
// no index: `["a", 5]` read as strings fails with the reason for 5 alone. An empty array gives an
// empty vector.
template <class T, class Reader>
std::expected<std::vector<T>, std::string> sequence_value(const nlohmann::json& v, Reader read_item) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  for (const auto& item : v) {
    auto one = read_item(item);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// The result points into the call's own arguments instead of copying them, so it may be used only
// while those arguments live. A key that is present with a null value counts as found here;
// whether null is acceptable is left to the reader.
ArgResult<const nlohmann::json*> arg_value(const shell::Invoke& invoke, std::string_view key) {
  const auto& args = invoke.args();
  if (!args.is_object())
    return std::unexpected(invalid_args_text(
        key, invoke.name(),
        fmt::format("command {} expected a value for key {} but the body was raw bytes", invoke.name(), key)));
  auto it = args.find(std::string(key));
  if (it == args.end())
    return std::unexpected(invalid_args_text(key, invoke.name(), missing_key_text(invoke.name(), key)));
  // A key repeated inside the argument, found while the page's message was read.
  if (const auto* why = invoke.fault(key)) return std::unexpected(invalid_args_text(key, invoke.name(), *why));
  return &*it;
}

std::expected<std::string, std::string> string_value(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::int64_t, std::string> i64_value(const nlohmann::json& v) {
  // The JSON library stores a non-negative parsed integer as unsigned, so such values need their
  // own range check before the cast: 9223372036854775808 is one above the i64 maximum and is
  // refused, where a bare cast would turn it negative. A value such as -5 takes the signed branch
  // below, and 5.0 is a float and ends as an invalid type.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", v.dump()));
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(invalid_type(v, "i64"));
}

std::expected<std::uint32_t, std::string> u32_value(const nlohmann::json& v) {
  if (!v.is_number_integer()) return std::unexpected(invalid_type(v, "u32"));
  // The comparison is made in 64 bits, before any narrowing, so 4294967296 is refused instead of
  // wrapping to 0. The signed branch refuses -1 the same way.
  bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                     : v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFFll;
  if (!fits) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", v.dump()));
  // The value is now known to lie in 0 to 4294967295, so reading it as i64 and narrowing it loses
  // nothing, whichever way it was stored.
  return static_cast<std::uint32_t>(v.get<std::int64_t>());
}

std::expected<std::vector<std::string>, std::string> strings_value(const nlohmann::json& v) {
  return sequence_value<std::string>(v, string_value);
}

std::expected<optl::MetadataDto, std::string> metadata_value(const nlohmann::json& v) {
  optl::MetadataDto out;
  // Two shapes are accepted: `["a", "b"]`, read by position as key then value, gives the same
  // result as `{"key": "a", "value": "b"}`. The array must have exactly two elements, while extra
  // members of an object are ignored.
  if (v.is_array()) {
    if (v.size() != 2)
      return std::unexpected(fmt::format("invalid length {}, expected struct MetadataDto with 2 elements", v.size()));
    auto key = string_value(v[0]);
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = string_value(v[1]);
    if (!value) return std::unexpected(std::move(value.error()));
    return optl::MetadataDto{std::move(*key), std::move(*value)};
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct MetadataDto"));
  // The fields are checked in this order, so an object with neither reports the missing `key`. A
  // wrong type in either field gives the plain string reason, without the field's name.
  for (const char* field : {"key", "value"}) {
    auto it = v.find(field);
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", field));
    auto s = string_value(*it);
    if (!s) return std::unexpected(std::move(s.error()));
    (std::string_view(field) == "key" ? out.key : out.value) = std::move(*s);
  }
  return out;
}

std::expected<std::vector<optl::MetadataDto>, std::string> metadata_list_value(const nlohmann::json& v) {
  return sequence_value<optl::MetadataDto>(v, metadata_value);
}

std::expected<network_manager::Region, std::string> region_value(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a region name"));
  // Being a string is not enough: the name must also parse, and the parser's own reason is passed
  // on unchanged for the caller to wrap.
  auto r = parse_region_name(v.get<std::string>());
  if (!r) return std::unexpected(std::move(r.error()));
  return *r;
}

std::expected<network_manager::Service, std::string> service_value(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a service name"));
  auto s = parse_service_name(v.get<std::string>());
  if (!s) return std::unexpected(std::move(s.error()));
  return *s;
}

std::expected<lockdown_ipc::AuthenticatedUpdateMeta, std::string> update_value(const nlohmann::json& v) {
  return lockdown_ipc::authenticated_update_meta_from_json(v);
}

std::expected<protocol::assignment::answer::v1::SaveTextualAnswerRequest, std::string> textual_answer_value(
    const nlohmann::json& v) {
  auto r = protocol::assignment::answer::v1::deserialize_save_textual_answer_request(v);
  // The typed error is flattened to text here because `read_arg` wraps plain strings.
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::expected<protocol::event::log::v1::ClientEvent, std::string> client_event_value(const nlohmann::json& v) {
  auto r = protocol::event::log::v1::deserialize_client_event(v);
  if (!r) return std::unexpected(r.error().text());
  return *r;
}

ArgResult<std::string> string_arg(const shell::Invoke& invoke, std::string_view key) {
  return read_arg<std::string>(invoke, key, string_value);
}

ArgResult<protocol::event::log::v1::ClientEvent> client_event_arg(const shell::Invoke& invoke, std::string_view key) {
  const auto& args = invoke.args();
  // A body that is not an object skips the default and goes on to `read_arg`, whose lookup rejects
  // it as raw bytes. Without this test, such a call would look like one that merely left the key
  // out.
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    // A null with a fault recorded for its key is not treated as absent. It falls through so that
    // `arg_value` can reject the repeated key.
    if (it == args.end() || (it->is_null() && !invoke.fault(key)))
      return protocol::event::log::v1::ClientEvent::Unspecified;
  }
  return read_arg<protocol::event::log::v1::ClientEvent>(invoke, key, client_event_value);
}

ArgResult<shell::Channel> channel_arg(const shell::Invoke& invoke, std::string_view key) {
  auto value = arg_value(invoke, key);
  if (!value) return std::unexpected(std::move(value.error()));
  const auto& v = **value;
  // The order of the tests matters: `contains` is meaningful on an object, and indexing a const
  // object with a missing key is undefined, so both must hold before the id's type is read.
  // `{"__channel__": 7}` passes with id 7, while -7 or "7" is refused.
  if (!v.is_object() || !v.contains("__channel__") || !v["__channel__"].is_number_unsigned())
    return std::unexpected(invalid_args_text(key, invoke.name(), invalid_type(v, "a channel")));
  return shell::Channel(&invoke.app(), invoke.caller().webview_label, invoke.caller().world,
                        v["__channel__"].get<std::uint64_t>());
}

}  // namespace app_lib::command
