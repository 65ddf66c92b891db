// The event-log layer: every event becomes one ClientLogEntry line (its
// protobuf-JSON form) of the desktop program's plain event-log file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "logging/subscriber.hpp"
#include "optl/state.hpp"
#include "optl/writer.hpp"
#include "protocol_client/event_log.hpp"

namespace optl::legacy {

using FieldMap = std::map<std::string, std::string>;

// The value texts of the event's fields, its message as `message`.
FieldMap collect_event_fields(const logging::Event& event);
// name="value" pairs in name order, each value trimmed of quotation marks
// and backslashes at both ends, joined by blanks.
std::string message_text(const FieldMap& fields);
// The entry of one event from its fields and FileLayerResources.
protocol::event::log::v1::ClientLogEntry build_client_log_entry(FieldMap fields, std::string message);
// The protocol value of a client event name ("ServerComSuccess" -> 20002);
// 0 for none and for every other text.
std::int32_t parse_client_event_name(const std::optional<std::string>& name);
// The line of one event, with its line feed.
std::string format_event_log_entry(const logging::Event& event);

// Writes one line per event it takes: an event that carries a
// `client_event` field at info and above whatever the level setting says;
// any other event when the level setting lets it through.
class EventLogLayer : public logging::Layer {
 public:
  EventLogLayer(std::shared_ptr<NonBlockingWriter> writer, LevelSetting level);
  void on_event(const logging::Event& event) override;

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
  LevelSetting level_;
};

}  // namespace optl::legacy
