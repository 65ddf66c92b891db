/*
 * Hands log events and span closings to the core layer that the slot holds at that moment, log
 * events only after a filter.
 */
#include "optl/reloadable.hpp"

namespace optl {

bool textual_question_filter(const logging::Event& event) {
  if (event.level < logging::Level::Info) return false;
  std::string_view message = event.message;
  std::string own;
  for (const auto& f : event.fields) {
    // A field named message outranks the event's own text; own keeps alive the string that message
    // views.
    if (f.name == "message") {
      own = f.text();
      message = own;
    }
  }
  return message.find("TextualQuestion") == std::string_view::npos;
}

void OtlpLogsLayer::on_event(const logging::Event& event) {
  if (!textual_question_filter(event)) return;
  slot_->with_current([&](otlp::LogsCoreLayer& core) { core.on_event(event); });
}

void OtlpTracesLayer::on_close(const logging::SpanNode& span) {
  slot_->with_current([&](otlp::TracesCoreLayer& core) { core.on_close(span); });
}

}  // namespace optl
