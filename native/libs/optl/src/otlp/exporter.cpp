/*
 * Sends log and span batches to the collector through blocking gRPC calls over TLS. Both export
 * methods go through run, which sets the deadline, registers the call so that cancel can reach it
 * from another thread, and sorts the result into sent, failed or not confirmed. The mutex guards
 * the registered call and the cancelled flag, and it is not held during the call itself.
 */
#include "otlp/exporter.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "logging/log.hpp"
#include "optl/otlp/endpoint.hpp"
#include "optl/otlp/pipelines.hpp"
#include "platform/tls_roots.hpp"

namespace optl::otlp {
namespace {

base::Result<std::unique_ptr<Exporter>, OptlError> build_exporter(const std::string& endpoint) {
  auto parsed = parse_endpoint(endpoint);
  if (!parsed) return base::fail(OptlError{"invalid collector endpoint: " + endpoint});
  // Without roots the build fails here with a clear error, rather than letting gRPC fall back to
  // its own default roots.
  const std::string roots = platform::trusted_tls_roots_pem();
  if (roots.empty()) return base::fail(OptlError{"no trusted root certificates for the collector"});
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = roots;
  grpc::ChannelArguments args;
  // Keeps this channel's connections out of the process-wide pool, so exporters for the same
  // target do not share one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Caps the wait between connection attempts at 5 seconds, so exports resume soon after the
  // collector returns.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5'000);
  // Creating the channel does not connect; an unreachable collector shows up at the first export,
  // not here.
  auto channel = grpc::CreateCustomChannel(parsed->target, grpc::SslCredentials(tls), args);
  if (!channel) return base::fail(OptlError{"failed to create the collector channel"});
  return std::make_unique<Exporter>(std::move(channel), endpoint);
}

}  // namespace

Exporter::Exporter(std::shared_ptr<grpc::Channel> channel, std::string endpoint)
    : channel_(std::move(channel)),
      endpoint_(std::move(endpoint)),
      logs_(opentelemetry::proto::collector::logs::v1::LogsService::NewStub(channel_)),
      traces_(opentelemetry::proto::collector::trace::v1::TraceService::NewStub(channel_)) {}

template <class Call>
ExportOutcome Exporter::run(std::string_view what, std::chrono::milliseconds timeout, Call call) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  {
    std::lock_guard lock(mutex_);
    // Flag and registration share one lock: a cancel is either seen here or finds the context
    // registered, never lost between the two.
    if (cancelled_) return ExportOutcome::Failed;  // never sent
    in_flight_ = &context;
  }
  // Sampled before the call because a connection may drop while it runs. The false argument only
  // reads the state and does not start connecting.
  const bool ready_before = channel_->GetState(false) == GRPC_CHANNEL_READY;
  const grpc::Status status = call(context);
  {
    std::lock_guard lock(mutex_);
    // The context lives on this stack frame, so it must be unregistered before returning or cancel
    // could use a dangling pointer.
    in_flight_ = nullptr;
  }
  if (status.ok()) return ExportOutcome::Sent;
  HV_ERROR(kExporterTarget, "export failed", {"kind", std::string(what)}, {"endpoint", endpoint_},
           {"code", static_cast<std::int64_t>(status.error_code())}, {"err", status.error_message()});
  // No answer came in time: the collector may have the batch if the
  // channel was connected, never if it did not connect (a handshake that
  // did not end).
  const bool unanswered =
      status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED || status.error_code() == grpc::StatusCode::CANCELLED;
  const bool connected = ready_before || channel_->GetState(false) == GRPC_CHANNEL_READY;
  // A deadline that passes on a ready channel gives NotConfirmed; the same deadline during a
  // handshake gives Failed. Other codes, such as UNAVAILABLE, give Failed even when connected.
  return unanswered && connected ? ExportOutcome::NotConfirmed : ExportOutcome::Failed;
}

// Permanent: the flag is never reset, so this exporter sends nothing more. TryCancel makes the
// blocked call return early, normally with CANCELLED.
void Exporter::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (in_flight_ != nullptr) in_flight_->TryCancel();
}

ExportOutcome Exporter::export_logs(const opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest& request,
                                    std::chrono::milliseconds timeout) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceResponse response;
  return run("logs", timeout, [&](grpc::ClientContext& c) { return logs_->Export(&c, request, &response); });
}

ExportOutcome Exporter::export_spans(
    const opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& request,
    std::chrono::milliseconds timeout) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse response;
  return run("traces", timeout, [&](grpc::ClientContext& c) { return traces_->Export(&c, request, &response); });
}

base::Result<std::unique_ptr<Exporter>, OptlError> build_log_exporter(const std::string& endpoint) {
  return build_exporter(endpoint);
}

base::Result<std::unique_ptr<Exporter>, OptlError> build_span_exporter(const std::string& endpoint) {
  return build_exporter(endpoint);
}

}  // namespace optl::otlp
