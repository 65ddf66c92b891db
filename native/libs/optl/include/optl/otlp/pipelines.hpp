// The two OTLP pipelines: exporters over gRPC with TLS, providers with their
// batch processors, and the core layers that turn events and closed spans
// into OTLP log records and spans.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/report.hpp"
#include "logging/subscriber.hpp"
#include "optl/otlp/batch_processor.hpp"
#include "optl/state.hpp"

namespace opentelemetry::proto::logs::v1 {
class LogRecord;
}
namespace opentelemetry::proto::trace::v1 {
class Span;
}

namespace optl::otlp {

// The exporter's own target: its failures go to the console only.
inline constexpr std::string_view kExporterTarget = "opentelemetry::otlp";

class Exporter;
class LoggerProvider;
class TracerProvider;

using Deadline = std::chrono::steady_clock::time_point;
// Now and the time a shutdown may spend on the network.
Deadline shutdown_deadline();
// Shuts both down by one deadline, the two exports draining at once;
// `failed(is_traces, error text)` hears of a failed shutdown.
using ShutdownFailed = std::function<void(bool is_traces, const std::string& error)>;
void shutdown_together(LoggerProvider* logs, TracerProvider* traces, const ShutdownFailed& failed = {});

class LoggerProvider {
 public:
  LoggerProvider(std::vector<Attribute> resource, std::unique_ptr<Exporter> exporter,
                 BatchSettings settings = log_batch_settings());
  ~LoggerProvider();
  void emit(opentelemetry::proto::logs::v1::LogRecord record);
  bool force_flush();
  // Exports what is queued until `deadline`, drops the rest and stops the
  // batch thread; `begin_shutdown` starts it without waiting.
  void begin_shutdown(Deadline deadline);
  base::Result<void, OptlError> shutdown(Deadline deadline);
  base::Result<void, OptlError> shutdown();  // by `shutdown_deadline()`
  const std::vector<Attribute>& resource() const { return resource_; }

 private:
  std::vector<Attribute> resource_;
  std::shared_ptr<Exporter> exporter_;
  std::unique_ptr<BatchProcessor<opentelemetry::proto::logs::v1::LogRecord>> processor_;
};

class TracerProvider {
 public:
  TracerProvider(std::vector<Attribute> resource, std::unique_ptr<Exporter> exporter,
                 BatchSettings settings = span_batch_settings());
  ~TracerProvider();
  // A span of the tracer whose scope is `scope_name`.
  void emit(const std::string& scope_name, opentelemetry::proto::trace::v1::Span span);
  bool force_flush();
  void begin_shutdown(Deadline deadline);
  base::Result<void, OptlError> shutdown(Deadline deadline);
  base::Result<void, OptlError> shutdown();
  const std::vector<Attribute>& resource() const { return resource_; }

  struct Item;

 private:
  std::vector<Attribute> resource_;
  std::shared_ptr<Exporter> exporter_;
  std::unique_ptr<BatchProcessor<Item>> processor_;
};

// Events to log records of the provider (instrumentation scope without a name).
class LogsCoreLayer : public logging::Layer {
 public:
  explicit LogsCoreLayer(std::shared_ptr<LoggerProvider> provider) : provider_(std::move(provider)) {}
  void on_event(const logging::Event& event) override;

 private:
  std::shared_ptr<LoggerProvider> provider_;
};

// Closed spans (their trace data) to spans of a tracer named `scope_name`.
class TracesCoreLayer : public logging::Layer {
 public:
  TracesCoreLayer(std::shared_ptr<TracerProvider> provider, std::string scope_name)
      : provider_(std::move(provider)), scope_name_(std::move(scope_name)) {}
  void on_event(const logging::Event&) override {}
  void on_close(const logging::SpanNode& span) override;

 private:
  std::shared_ptr<TracerProvider> provider_;
  std::string scope_name_;
};

struct OtlpPipelines {
  std::shared_ptr<LoggerProvider> logger_provider;
  std::shared_ptr<TracerProvider> tracer_provider;
  std::shared_ptr<LogsCoreLayer> logs_layer;
  std::shared_ptr<TracesCoreLayer> traces_layer;
};

// A log or span exporter for the collector at `endpoint` ("https://host:port"),
// trusting the platform's roots; fails on an endpoint it cannot use.
base::Result<std::unique_ptr<Exporter>, OptlError> build_log_exporter(const std::string& endpoint);
base::Result<std::unique_ptr<Exporter>, OptlError> build_span_exporter(const std::string& endpoint);

base::Result<OtlpPipelines, OptlError> build_otlp_pipelines(const std::string& endpoint,
                                                            const std::vector<Attribute>& resource,
                                                            const std::string& service_name);

}  // namespace optl::otlp
