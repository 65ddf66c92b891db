// The trace data that the OTLP traces layer keeps with every span it sees:
// identifiers, name, attributes and times. The file layer reads it for its
// trace records; the OTLP core layer exports it when the span closes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "logging/subscriber.hpp"

namespace optl {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

struct SpanTraceData {
  std::optional<TraceId> trace_id;
  std::optional<SpanId> span_id;
  std::optional<SpanId> parent_span_id;  // of the parent context's span
  std::string name;
  std::string target;
  logging::Level level = logging::Level::Info;
  // (key, display text), keys unique in the order first recorded, each with
  // its latest value; none when the span has no fields.
  std::optional<std::vector<std::pair<std::string, std::string>>> attributes;
  std::optional<std::chrono::system_clock::time_point> start_time;
  std::optional<std::chrono::system_clock::time_point> end_time;
};

// A copy of the span's trace data, if the traces layer keeps any.
std::optional<SpanTraceData> trace_data_of(const logging::SpanNode& span);

// The part of the OTLP traces layer that stays across reloads: it gives
// every span its identifiers at creation, records its fields and sets the
// end time whenever the span is exited.
class TraceDataLayer : public logging::Layer {
 public:
  void on_event(const logging::Event&) override {}
  void on_new_span(const logging::SpanNode& span) override;
  void on_record(const logging::SpanNode& span, const logging::Field& field) override;
  void on_exit(const logging::SpanNode& span) override;
};

}  // namespace optl
