/*
 * Records events and spans as copies that stay readable after the originals are gone. Layer
 * callbacks append or update entries under one mutex, and the readers return copies taken under
 * it, so threads may log while a test inspects.
 */
#include "logging/capture.hpp"

#include <algorithm>

namespace logging {

namespace {
// The first field of that name wins; a missing one gives nullopt, not an empty text.
std::optional<std::string> find_field(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return f.text();
  return std::nullopt;
}
}  // namespace

std::optional<std::string> CapturedEvent::field(std::string_view name) const { return find_field(fields, name); }

bool CapturedEvent::in_span(std::string_view name) const {
  return std::find(spans.begin(), spans.end(), name) != spans.end();
}

std::optional<std::string> CapturedSpan::field(std::string_view name) const { return find_field(fields, name); }

void CaptureLayer::on_event(const Event& event) {
  CapturedEvent e{event.level, std::string(event.target), std::string(event.message), event.fields, {}};
  // Walks from the innermost span to the root and inserts at the front, so "inner" inside "outer"
  // gives {"outer", "inner"}.
  for (const SpanNode* s = event.span; s; s = s->parent.get()) e.spans.insert(e.spans.begin(), s->name);
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(e));
}

void CaptureLayer::on_new_span(const SpanNode& span) {
  CapturedSpan s{span.id, span.level, span.target, span.name, span.fields(), std::nullopt, false};
  if (span.parent) s.parent = span.parent->name;
  std::lock_guard lock(mutex_);
  spans_.push_back(std::move(s));
}

void CaptureLayer::on_close(const SpanNode& span) {
  std::lock_guard lock(mutex_);
  // A closed span stays in the list, only marked, so it can still be examined.
  for (auto& s : spans_)
    if (s.id == span.id) s.closed = true;
}

void CaptureLayer::on_record(const SpanNode& span, const Field& field) {
  std::lock_guard lock(mutex_);
  for (auto& s : spans_) {
    if (s.id != span.id) continue;
    // Recording a name again replaces its value, so a captured span does not gain a duplicate.
    auto it = std::find_if(s.fields.begin(), s.fields.end(), [&](const Field& f) { return f.name == field.name; });
    if (it != s.fields.end()) *it = field;
    else s.fields.push_back(field);
  }
}

std::vector<CapturedEvent> CaptureLayer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedSpan> CaptureLayer::spans() const {
  std::lock_guard lock(mutex_);
  return spans_;
}

std::vector<CapturedEvent> CaptureLayer::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_)
    if (e.message == message) out.push_back(e);
  return out;
}

void CaptureLayer::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  spans_.clear();
}

// The layer is shared with the subscriber, so what it captured is read directly through this
// guard. Ending the guard restores the previous subscriber.
LogCapture::LogCapture(Level level) : layer_(std::make_shared<CaptureLayer>()) {
  auto sub = std::make_shared<Subscriber>();
  sub->add_layer(layer_, Filter(level));
  scope_ = std::make_unique<ScopedSubscriber>(std::move(sub));
}

}  // namespace logging
