// The OTLP gRPC exporter: one channel to the collector, over TLS.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "optl/otlp/batch_processor.hpp"

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace optl::otlp {

class Exporter {
 public:
  Exporter(std::shared_ptr<grpc::Channel> channel, std::string endpoint);
  ExportOutcome export_logs(const opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest& request,
                            std::chrono::milliseconds timeout);
  ExportOutcome export_spans(const opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& request,
                             std::chrono::milliseconds timeout);
  // Ends the export in flight and fails every later one (the provider's
  // shutdown when its time is up).
  void cancel();

 private:
  template <class Call>
  ExportOutcome run(std::string_view what, std::chrono::milliseconds timeout, Call call);

  std::mutex mutex_;
  grpc::ClientContext* in_flight_ = nullptr;
  bool cancelled_ = false;
  std::shared_ptr<grpc::Channel> channel_;
  std::string endpoint_;
  std::unique_ptr<opentelemetry::proto::collector::logs::v1::LogsService::Stub> logs_;
  std::unique_ptr<opentelemetry::proto::collector::trace::v1::TraceService::Stub> traces_;
};

}  // namespace optl::otlp
