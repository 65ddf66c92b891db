/*
 * Attaches ids, times and attributes to logging spans as an extension, which trace_data_of copies
 * out. on_new_span completes the data before attaching it; on_record and on_exit then change it
 * under its mutex and skip spans that have none. A child takes its trace id from its parent's
 * data, so the parent must have been through on_new_span first.
 */
#include "optl/trace_data.hpp"

#include <fmt/format.h>

#include "optl/field_text.hpp"
#include "platform/random.hpp"

namespace optl {
namespace {

// The extension key of the trace data.
constexpr char kTraceDataKey = 0;

struct Stored {
  std::mutex mutex;
  SpanTraceData data;
};

std::shared_ptr<Stored> stored_of(const logging::SpanNode& span) {
  // Only on_new_span stores under this key, and what it stores is a Stored, so the unchecked cast
  // holds.
  return std::static_pointer_cast<Stored>(span.extension(&kTraceDataKey));
}

// None when the system's random source fails.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> random_id() {
  std::array<std::uint8_t, N> id{};
  do {
    if (!platform::gen_random(id)) return std::nullopt;
  } while (id == std::array<std::uint8_t, N>{});  // an all-zero id is invalid
  return id;
}

// A field recorded again replaces its value in place: keys stay unique.
void set_attribute(std::vector<std::pair<std::string, std::string>>& attributes, const logging::Field& field) {
  auto text = field_value_text(field);
  for (auto& [key, value] : attributes) {
    if (key == field.name) {
      value = std::move(text);
      return;
    }
  }
  attributes.emplace_back(field.name, std::move(text));
}

}  // namespace

std::optional<SpanTraceData> trace_data_of(const logging::SpanNode& span) {
  auto stored = stored_of(span);
  if (!stored) return std::nullopt;
  std::lock_guard lock(stored->mutex);
  return stored->data;
}

void TraceDataLayer::on_new_span(const logging::SpanNode& span) {
  // A span whose ids cannot be drawn gets no trace data and is not exported.
  auto span_id = random_id<8>();
  if (!span_id) return;
  auto stored = std::make_shared<Stored>();
  SpanTraceData& d = stored->data;
  d.name = span.name;
  d.target = span.target;
  d.level = span.level;
  d.span_id = *span_id;
  d.start_time = std::chrono::system_clock::now();
  std::optional<SpanTraceData> parent = span.parent ? trace_data_of(*span.parent) : std::nullopt;
  // A span without a parent, or whose parent has no data, starts a new trace and keeps no parent
  // id.
  if (parent && parent->trace_id) {
    d.trace_id = parent->trace_id;
    d.parent_span_id = parent->span_id;
  } else {
    auto trace_id = random_id<16>();
    if (!trace_id) return;
    d.trace_id = *trace_id;
  }
  auto fields = span.fields();
  if (!fields.empty()) {
    d.attributes.emplace();
    for (const auto& f : fields) set_attribute(*d.attributes, f);
  }
  // Attached last, so no other thread can reach the data while it is filled without the lock.
  span.set_extension(&kTraceDataKey, std::move(stored));
}

void TraceDataLayer::on_record(const logging::SpanNode& span, const logging::Field& field) {
  auto stored = stored_of(span);
  if (!stored) return;
  std::lock_guard lock(stored->mutex);
  auto& attributes = stored->data.attributes;
  // Attributes stay none until a first field arrives.
  if (!attributes) attributes.emplace();
  set_attribute(*attributes, field);
}

void TraceDataLayer::on_exit(const logging::SpanNode& span) {
  auto stored = stored_of(span);
  if (!stored) return;
  std::lock_guard lock(stored->mutex);
  // A span can be entered and left repeatedly; each exit overwrites the time, so the last one
  // stands.
  stored->data.end_time = std::chrono::system_clock::now();
}

}  // namespace optl
