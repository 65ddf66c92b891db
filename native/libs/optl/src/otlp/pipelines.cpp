/*
 * Turns logging events and closed spans into OTLP records and sends them in batches. The core
 * layers convert on the logging thread and emit to a provider, whose BatchProcessor collects
 * records and calls back with a batch; the callback wraps it in a request with the resource and
 * hands it to the exporter. Logs and traces have separate providers, processors and exporters, so
 * one can fail or be cancelled without the other. Shutdown is bounded by a deadline that both
 * sides can share.
 */
#include "optl/otlp/pipelines.hpp"

#include <chrono>
#include <limits>

#include "optl/settings.hpp"
#include "optl/trace_data.hpp"
#include "otlp/exporter.hpp"

namespace optl::otlp {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace collector_logs = opentelemetry::proto::collector::logs::v1;
namespace collector_trace = opentelemetry::proto::collector::trace::v1;

// The type tests must stay exhaustive: an alternative that is not string, bool or int64 falls
// through to the double setter.
void set_scalar(common::AnyValue& out, const AttributeScalar& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) out.set_string_value(x);
        else if constexpr (std::is_same_v<T, bool>) out.set_bool_value(x);
        else if constexpr (std::is_same_v<T, std::int64_t>) out.set_int_value(x);
        else out.set_double_value(x);
      },
      v);
}

void fill_resource(opentelemetry::proto::resource::v1::Resource& out, const std::vector<Attribute>& attributes) {
  for (const auto& a : attributes) {
    auto* kv = out.add_attributes();
    kv->set_key(a.key);
    // A list becomes an OTLP array with its items in order; an empty list still produces an array
    // value, because mutable_array_value selects that case.
    if (const auto* list = std::get_if<std::vector<AttributeScalar>>(&a.value)) {
      auto* array = kv->mutable_value()->mutable_array_value();
      for (const auto& item : *list) set_scalar(*array->add_values(), item);
    } else {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // The visitor is instantiated for the list alternative too, so this test is needed to
            // compile, though lists were handled above.
            if constexpr (!std::is_same_v<T, std::vector<AttributeScalar>>) set_scalar(*kv->mutable_value(), x);
          },
          a.value);
    }
  }
}

void set_field(common::KeyValue& kv, const logging::Field& f) {
  kv.set_key(f.name);
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // OTLP has no unsigned integer: above INT64_MAX the decimal text.
        if constexpr (std::is_same_v<V, std::uint64_t>) {
          // 9223372036854775807 is still sent as an integer; 9223372036854775808 becomes the
          // string "9223372036854775808" instead of wrapping to a negative number.
          if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            kv.mutable_value()->set_string_value(std::to_string(v));
          else kv.mutable_value()->set_int_value(static_cast<std::int64_t>(v));
        } else set_scalar(*kv.mutable_value(), AttributeScalar(v));
      },
      f.value);
}

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

logs::SeverityNumber severity_of(logging::Level level) {
  switch (level) {
    case logging::Level::Trace: return logs::SEVERITY_NUMBER_TRACE;
    case logging::Level::Debug: return logs::SEVERITY_NUMBER_DEBUG;
    case logging::Level::Info: return logs::SEVERITY_NUMBER_INFO;
    case logging::Level::Warn: return logs::SEVERITY_NUMBER_WARN;
    case logging::Level::Error: return logs::SEVERITY_NUMBER_ERROR;
  }
  // Reached only for a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new level is not mapped.
  return logs::SEVERITY_NUMBER_UNSPECIFIED;
}

// The innermost span of the chain that has identifiers.
std::optional<SpanTraceData> identified_span(const logging::SpanNode* span) {
  for (; span != nullptr; span = span->parent.get()) {
    auto data = trace_data_of(*span);
    // A span with only one of the two ids is passed over and the search goes on to its parent.
    if (data && data->trace_id && data->span_id) return data;
  }
  return std::nullopt;
}

}  // namespace

// Uses the steady clock, so a change of the wall clock cannot stretch or cut the time allowed.
Deadline shutdown_deadline() { return std::chrono::steady_clock::now() + settings::kExportShutdownTimeout; }

// Either provider may be null, and `failed` may be empty; its first argument is true for traces
// and false for logs.
void shutdown_together(LoggerProvider* logs, TracerProvider* traces, const ShutdownFailed& failed) {
  const Deadline deadline = shutdown_deadline();
  // Both shutdowns begin before either is waited for, so they drain side by side against one
  // deadline. Shutting them down one after the other with fresh deadlines could take twice as
  // long.
  if (logs) logs->begin_shutdown(deadline);
  if (traces) traces->begin_shutdown(deadline);
  if (logs) {
    if (auto shut = logs->shutdown(deadline); !shut && failed) failed(false, shut.error().text());
  }
  if (traces) {
    if (auto shut = traces->shutdown(deadline); !shut && failed) failed(true, shut.error().text());
  }
}

// The scope name travels with its span, because one batch may mix spans of several scopes.
struct TracerProvider::Item {
  std::string scope;
  trace::Span span;
};

LoggerProvider::LoggerProvider(std::vector<Attribute> resource, std::unique_ptr<Exporter> exporter,
                               BatchSettings settings)
    : resource_(std::move(resource)), exporter_(std::move(exporter)) {
  // The callbacks hold their own reference to the exporter and capture nothing of the provider, so
  // they do not depend on its address or lifetime.
  auto exporter_ref = exporter_;
  opentelemetry::proto::resource::v1::Resource proto_resource;
  // Converted once here; the batch callback only copies the finished message into its requests.
  fill_resource(proto_resource, resource_);
  processor_ = std::make_unique<BatchProcessor<logs::LogRecord>>(
      settings,
      [exporter_ref, proto_resource](std::vector<logs::LogRecord>&& batch, std::chrono::milliseconds timeout) {
        collector_logs::ExportLogsServiceRequest request;
        auto* rl = request.add_resource_logs();
        *rl->mutable_resource() = proto_resource;
        auto* scope_logs = rl->add_scope_logs();
        // Called for its side effect: it makes the scope present in the request, although it has
        // no name.
        scope_logs->mutable_scope();
        for (auto& record : batch) *scope_logs->add_log_records() = std::move(record);
        // The export blocks until it has an outcome, so the local request outlives its use by
        // gRPC.
        return exporter_ref->export_logs(request, timeout);
      },
      [exporter_ref] { exporter_ref->cancel(); }, DropSource::OtlpLogs);
}

// The result is dropped because an earlier explicit shutdown makes this one report an error, which
// is harmless here.
LoggerProvider::~LoggerProvider() { (void)shutdown(); }

void LoggerProvider::emit(logs::LogRecord record) { processor_->push(std::move(record)); }

bool LoggerProvider::force_flush() { return processor_->force_flush(); }

// Starts the shutdown without giving its outcome; shutdown with the same deadline must follow to
// obtain it, as shutdown_together does.
void LoggerProvider::begin_shutdown(Deadline deadline) { processor_->begin_shutdown(deadline); }

base::Result<void, OptlError> LoggerProvider::shutdown(Deadline deadline) {
  // The processor's false is reported as a repeated shutdown. Batches that failed to export are
  // not reported through this result.
  if (!processor_->shutdown(deadline)) return base::fail(OptlError{"logger provider already shut down"});
  return {};
}

base::Result<void, OptlError> LoggerProvider::shutdown() { return shutdown(shutdown_deadline()); }

TracerProvider::TracerProvider(std::vector<Attribute> resource, std::unique_ptr<Exporter> exporter,
                               BatchSettings settings)
    : resource_(std::move(resource)), exporter_(std::move(exporter)) {
  auto exporter_ref = exporter_;
  opentelemetry::proto::resource::v1::Resource proto_resource;
  fill_resource(proto_resource, resource_);
  processor_ = std::make_unique<BatchProcessor<Item>>(
      settings,
      [exporter_ref, proto_resource](std::vector<Item>&& batch, std::chrono::milliseconds timeout) {
        collector_trace::ExportTraceServiceRequest request;
        auto* rs = request.add_resource_spans();
        *rs->mutable_resource() = proto_resource;
        // Groups the batch by scope: spans of scopes a, b, a yield two ScopeSpans, the first with
        // two spans. The stored pointers stay valid as scopes are added, since protobuf allocates
        // repeated message elements separately.
        std::map<std::string, trace::ScopeSpans*> scopes;
        for (auto& item : batch) {
          auto& scope = scopes[item.scope];
          // The map's operator[] inserts a null pointer for a scope not yet met in this batch,
          // which marks that its ScopeSpans must be created.
          if (scope == nullptr) {
            scope = rs->add_scope_spans();
            scope->mutable_scope()->set_name(item.scope);
          }
          *scope->add_spans() = std::move(item.span);
        }
        return exporter_ref->export_spans(request, timeout);
      },
      [exporter_ref] { exporter_ref->cancel(); }, DropSource::OtlpSpans);
}

TracerProvider::~TracerProvider() { (void)shutdown(); }

void TracerProvider::emit(const std::string& scope_name, trace::Span span) {
  processor_->push(Item{scope_name, std::move(span)});
}

bool TracerProvider::force_flush() { return processor_->force_flush(); }

void TracerProvider::begin_shutdown(Deadline deadline) { processor_->begin_shutdown(deadline); }

base::Result<void, OptlError> TracerProvider::shutdown(Deadline deadline) {
  if (!processor_->shutdown(deadline)) return base::fail(OptlError{"tracer provider already shut down"});
  return {};
}

base::Result<void, OptlError> TracerProvider::shutdown() { return shutdown(shutdown_deadline()); }

// Copies the event's text and fields into the record, so nothing in the queue points back to the
// event once this returns.
void LogsCoreLayer::on_event(const logging::Event& event) {
  logs::LogRecord record;
  // One clock reading serves as both event time and observed time, so the two are equal.
  const auto now = unix_nanos(std::chrono::system_clock::now());
  record.set_time_unix_nano(now);
  record.set_observed_time_unix_nano(now);
  record.set_severity_number(severity_of(event.level));
  record.set_severity_text(std::string(logging::level_name(event.level)));
  record.mutable_body()->set_string_value(std::string(event.message));
  for (const auto& f : event.fields) set_field(*record.add_attributes(), f);
  // Added after the event's own fields; a field that is itself named "target" is not replaced, and
  // both are sent.
  auto* target = record.add_attributes();
  target->set_key("target");
  target->mutable_value()->set_string_value(std::string(event.target));
  // Events outside an identified span are still exported, just without ids or flags.
  if (auto span = identified_span(event.span); span && span->trace_id && span->span_id) {
    const auto& trace_id = *span->trace_id;
    const auto& span_id = *span->span_id;
    // The elements of the ids go into the bytes fields as they are, with no hex encoding.
    record.set_trace_id(std::string(trace_id.begin(), trace_id.end()));
    record.set_span_id(std::string(span_id.begin(), span_id.end()));
    record.set_flags(1);
  }
  provider_->emit(std::move(record));
}

void TracesCoreLayer::on_close(const logging::SpanNode& node) {
  auto data = trace_data_of(node);
  // OTLP spans need both ids, so a span lacking either is not exported.
  if (!data || !data->trace_id || !data->span_id) return;
  trace::Span span;
  span.set_trace_id(std::string(data->trace_id->begin(), data->trace_id->end()));
  span.set_span_id(std::string(data->span_id->begin(), data->span_id->end()));
  // Left unset for a root span, which is how OTLP tells it from a child.
  if (data->parent_span_id)
    span.set_parent_span_id(std::string(data->parent_span_id->begin(), data->parent_span_id->end()));
  span.set_name(data->name);
  span.set_kind(trace::Span::SPAN_KIND_INTERNAL);
  // Read once as the fallback for both times, so a span that recorded neither gets equal start and
  // end, a duration of zero.
  const auto now = std::chrono::system_clock::now();
  span.set_start_time_unix_nano(unix_nanos(data->start_time.value_or(now)));
  span.set_end_time_unix_nano(unix_nanos(data->end_time.value_or(now)));
  if (data->attributes) {
    for (const auto& [k, v] : *data->attributes) {
      auto* kv = span.add_attributes();
      kv->set_key(k);
      kv->mutable_value()->set_string_value(v);
    }
  }
  auto* level = span.add_attributes();
  level->set_key("level");
  level->mutable_value()->set_string_value(std::string(logging::level_name(data->level)));
  provider_->emit(scope_name_, std::move(span));
}

// Both exporters are built before a provider exists, so a failure returns without a processor
// having been started. Each provider gets its own exporter and a copy of the resource, and each
// layer shares ownership of its provider, so replacing a layer in a slot does not by itself end a
// provider that is held elsewhere.
base::Result<OtlpPipelines, OptlError> build_otlp_pipelines(const std::string& endpoint,
                                                            const std::vector<Attribute>& resource,
                                                            const std::string& service_name) {
  auto log_exporter = build_log_exporter(endpoint);
  if (!log_exporter) return std::unexpected(std::move(log_exporter.error()));
  auto span_exporter = build_span_exporter(endpoint);
  if (!span_exporter) return std::unexpected(std::move(span_exporter.error()));
  OtlpPipelines p;
  p.logger_provider = std::make_shared<LoggerProvider>(resource, std::move(*log_exporter));
  p.tracer_provider = std::make_shared<TracerProvider>(resource, std::move(*span_exporter));
  p.logs_layer = std::make_shared<LogsCoreLayer>(p.logger_provider);
  p.traces_layer = std::make_shared<TracesCoreLayer>(p.tracer_provider, service_name);
  return p;
}

}  // namespace optl::otlp
