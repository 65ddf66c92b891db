// Reading the web application's command arguments by their camelCase keys.
// Every failure is the whole rejection text: "invalid args `{key}` for
// command `{command}`: {reason}".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lockdown_ipc/installer.hpp"
#include "network_manager/service.hpp"
#include "optl/commands.hpp"
#include "protocol_client/assignment_answer.hpp"
#include "protocol_client/event_log.hpp"
#include "shell/invoke.hpp"

namespace app_lib::command {

template <class T>
using ArgResult = std::expected<T, std::string>;
// A reader of one value: the value, or the reason it cannot be read.
template <class T>
using ValueReader = std::function<std::expected<T, std::string>(const nlohmann::json&)>;

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_text(std::string_view command, std::string_view key);

// The value under `key`, or the missing-key failure.
ArgResult<const nlohmann::json*> arg_value(const shell::Invoke& invoke, std::string_view key);

template <class T>
ArgResult<T> read_arg(const shell::Invoke& invoke, std::string_view key, const ValueReader<T>& reader) {
  auto value = arg_value(invoke, key);
  if (!value) return std::unexpected(std::move(value.error()));
  auto out = reader(**value);
  if (!out) return std::unexpected(invalid_args_text(key, invoke.name(), out.error()));
  return out;
}

// Value readers; their reasons follow serde's wording ("invalid type:
// integer `5`, expected a string").
std::expected<std::string, std::string> string_value(const nlohmann::json& v);
std::expected<std::int64_t, std::string> i64_value(const nlohmann::json& v);
std::expected<std::uint32_t, std::string> u32_value(const nlohmann::json& v);
std::expected<std::vector<std::string>, std::string> strings_value(const nlohmann::json& v);
std::expected<optl::MetadataDto, std::string> metadata_value(const nlohmann::json& v);
std::expected<std::vector<optl::MetadataDto>, std::string> metadata_list_value(const nlohmann::json& v);
std::expected<network_manager::Region, std::string> region_value(const nlohmann::json& v);
std::expected<network_manager::Service, std::string> service_value(const nlohmann::json& v);
std::expected<lockdown_ipc::AuthenticatedUpdateMeta, std::string> update_value(const nlohmann::json& v);
std::expected<protocol::assignment::answer::v1::SaveTextualAnswerRequest, std::string> textual_answer_value(
    const nlohmann::json& v);
std::expected<protocol::event::log::v1::ClientEvent, std::string> client_event_value(const nlohmann::json& v);

ArgResult<std::string> string_arg(const shell::Invoke& invoke, std::string_view key);
// Absent or null: the unspecified kind.
ArgResult<protocol::event::log::v1::ClientEvent> client_event_arg(const shell::Invoke& invoke, std::string_view key);
ArgResult<shell::Channel> channel_arg(const shell::Invoke& invoke, std::string_view key);

}  // namespace app_lib::command
