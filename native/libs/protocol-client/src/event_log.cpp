// Package event.log.v1.
#include "forms/api.hpp"
#include "server_schemas.hpp"

namespace protocol::event::log::v1 {

// Converts client log entries to and from JSON text, reads their enums from JSON, and maps client
// events to debug names and back. Text goes through the document readers, while an already parsed
// value goes through the DOM reader. The functions keep no state, and failures come back in the
// result. The instantiations at the end provide the binary and JSON forms for the entry and its
// two nested messages.
base::Result<std::string, JsonWriteError> serialize_client_log_entry(const ClientLogEntry& entry) {
  return to_json(entry);
}

JsonResult<ClientLogEntry> deserialize_client_log_entry(std::string_view text) {
  return forms::json::read_document<ClientLogEntry>(text);
}

JsonResult<ExitCode> deserialize_exit_code(std::string_view text) {
  return forms::json::read_enum_document<ExitCode>(text);
}

JsonResult<ClientType> deserialize_client_type(std::string_view text) {
  return forms::json::read_enum_document<ClientType>(text);
}

JsonResult<ClientEvent> deserialize_client_event(std::string_view text) {
  return forms::json::read_enum_document<ClientEvent>(text);
}

// The constraint keeps this template to the two JSON types. Without it, a std::string argument
// would match the template exactly and be preferred over the string_view overload, which needs a
// conversion.
template <class Json>
  requires std::same_as<Json, nlohmann::json> || std::same_as<Json, nlohmann::ordered_json>
JsonResult<ClientEvent> deserialize_client_event(const Json& value) {
  return forms::json::read_enum_dom<ClientEvent>(value);
}

// The template body is visible only in this source, so callers elsewhere link to these two
// instances.
template JsonResult<ClientEvent> deserialize_client_event<nlohmann::json>(const nlohmann::json&);
template JsonResult<ClientEvent> deserialize_client_event<nlohmann::ordered_json>(const nlohmann::ordered_json&);

std::string client_event_debug_name(ClientEvent event) { return enum_debug_text(event); }

// Scans the enum table in order and returns the first entry whose debug name matches exactly,
// letter case included. A name that is not in the table gives nullopt, not a default event.
std::optional<ClientEvent> client_event_from_debug_name(std::string_view name) {
  for (const auto& v : EnumTable<ClientEvent>::values)
    if (v.debug_name == name) return static_cast<ClientEvent>(v.number);
  return std::nullopt;
}

std::string debug_text(ExitCode v) { return enum_debug_text(v); }
std::string debug_text(ClientType v) { return enum_debug_text(v); }
std::string debug_text(ClientEvent v) { return enum_debug_text(v); }
std::string debug_text(const ClientLogEntry& m) { return forms::debug::text(m); }

namespace client_log_entry {

std::string debug_text(const DisplaySettings& m) { return forms::debug::text(m); }
std::string debug_text(const Location& m) { return forms::debug::text(m); }

}  // namespace client_log_entry

}  // namespace protocol::event::log::v1

HV_PROTOCOL_BINARY_FORMS(protocol::event::log::v1::ClientLogEntry::DisplaySettings);
HV_PROTOCOL_BINARY_FORMS(protocol::event::log::v1::ClientLogEntry::Location);
HV_PROTOCOL_BINARY_FORMS(protocol::event::log::v1::ClientLogEntry);
HV_PROTOCOL_JSON_FORMS(protocol::event::log::v1::ClientLogEntry::DisplaySettings);
HV_PROTOCOL_JSON_FORMS(protocol::event::log::v1::ClientLogEntry::Location);
HV_PROTOCOL_JSON_FORMS(protocol::event::log::v1::ClientLogEntry);
