/*
 * Runs a gRPC server over TLS whose two Export handlers flatten each request into records and
 * append them to one shared state. The handlers run on gRPC's threads while a test reads, waits
 * and clears from its own, so records, counters and the hold flag are used under one mutex. One
 * condition variable announces both new records and the end of a hold. The destructor has to lift
 * a hold before it stops the server.
 */
#include "otlp_collector/collector.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace otlp_collector {

namespace collector_logs = opentelemetry::proto::collector::logs::v1;
namespace collector_trace = opentelemetry::proto::collector::trace::v1;
namespace common = opentelemetry::proto::common::v1;

// The mutex guards the records, the counters and the hold flag. The port and the server are set up
// by the constructor and read without it.
struct TestCollector::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ReceivedLog> logs;
  std::vector<ReceivedSpan> spans;
  std::size_t log_exports = 0;
  std::size_t span_exports = 0;
  bool holding = false;  // log exports are recorded and not answered
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

namespace {

class LogsService final : public collector_logs::LogsService::Service {
 public:
  explicit LogsService(TestCollector::State& s) : s_(s) {}
  grpc::Status Export(grpc::ServerContext*, const collector_logs::ExportLogsServiceRequest* request,
                      collector_logs::ExportLogsServiceResponse*) override {
    std::unique_lock lock(s_.mutex);
    // Counts requests, not records, so an export with no records still adds one.
    ++s_.log_exports;
    for (const auto& rl : request->resource_logs()) {
      // Converted once per resource group, then copied into each of its records so that every
      // record stands alone.
      const Attributes resource = attributes_text(rl.resource().attributes());
      for (const auto& sl : rl.scope_logs())
        for (const auto& r : sl.log_records()) s_.logs.push_back({resource, sl.scope().name(), r});
    }
    // Comes before the wait, so a test can see the records of an export whose answer is still
    // held.
    s_.changed.notify_all();
    // Waiting gives up the mutex, so other exports and readers go on meanwhile. Without a hold it
    // returns at once.
    s_.changed.wait(lock, [this] { return !s_.holding; });
    return grpc::Status::OK;
  }

 private:
  TestCollector::State& s_;
};

class TraceService final : public collector_trace::TraceService::Service {
 public:
  explicit TraceService(TestCollector::State& s) : s_(s) {}
  grpc::Status Export(grpc::ServerContext*, const collector_trace::ExportTraceServiceRequest* request,
                      collector_trace::ExportTraceServiceResponse*) override {
    // Span exports take no part in holding and are answered right away.
    std::lock_guard lock(s_.mutex);
    ++s_.span_exports;
    for (const auto& rs : request->resource_spans()) {
      const Attributes resource = attributes_text(rs.resource().attributes());
      for (const auto& ss : rs.scope_spans())
        for (const auto& sp : ss.spans()) s_.spans.push_back({resource, ss.scope().name(), sp});
    }
    s_.changed.notify_all();
    return grpc::Status::OK;
  }

 private:
  TestCollector::State& s_;
};

// The test is which kind is set, not whether the text is empty, so an empty string value stays an
// empty string.
std::string value_text(const common::AnyValue& v) {
  if (v.has_string_value()) return v.string_value();
  return v.ShortDebugString();
}

// The services live as long as the process: grpc++ servers may still touch
// them while they shut down.
struct Services {
  explicit Services(TestCollector::State& s) : logs(s), traces(s) {}
  LogsService logs;
  TraceService traces;
};

}  // namespace

// When a key occurs twice the later value wins, and the map orders the result by key, not by
// arrival.
Attributes attributes_text(const google::protobuf::RepeatedPtrField<common::KeyValue>& kvs) {
  Attributes out;
  for (const auto& kv : kvs) out[kv.key()] = value_text(kv.value());
  return out;
}

Attributes ReceivedLog::attributes() const { return attributes_text(record.attributes()); }
Attributes ReceivedSpan::attributes() const { return attributes_text(span.attributes()); }

TestCollector::TestCollector(const exam_server::TestPki& pki) : state_(std::make_shared<State>()) {
  // Shared by all collectors of the process and never shrunk; it has its own mutex because
  // collectors may be built on different threads.
  static std::vector<std::unique_ptr<Services>> kept;
  static std::mutex kept_mutex;
  Services* services;
  {
    std::lock_guard lock(kept_mutex);
    kept.push_back(std::make_unique<Services>(*state_));
    // The pointer stays valid when the vector grows, since only the unique_ptrs move and not the
    // objects they own.
    services = kept.back().get();
  }
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({pki.server.key_pem, pki.server.cert_pem});
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose. gRPC writes the chosen port to the given address during
  // BuildAndStart and leaves 0 if binding failed, which is why both are checked below.
  builder.AddListeningPort("localhost:0", grpc::SslServerCredentials(tls), &state_->port);
  // Without port sharing, no second server can listen on the same port and take some of the
  // connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(&services->logs);
  builder.RegisterService(&services->traces);
  state_->server = builder.BuildAndStart();
  if (!state_->server || state_->port == 0) throw std::runtime_error("the test collector cannot listen");
}

TestCollector::~TestCollector() {
  // A handler waiting in a hold would otherwise never return, and Wait() below would block
  // forever: the shutdown deadline cancels calls but does not wake a condition variable.
  hold_answers(false);
  state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  state_->server->Wait();
}

void TestCollector::hold_answers(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->holding = hold;
  state_->changed.notify_all();
}

std::string TestCollector::uri() const { return "https://localhost:" + std::to_string(state_->port); }
std::uint16_t TestCollector::port() const { return static_cast<std::uint16_t>(state_->port); }

std::vector<ReceivedLog> TestCollector::logs() const {
  // Returns a copy made under the lock, so later exports do not change what the caller holds.
  std::lock_guard lock(state_->mutex);
  return state_->logs;
}

std::vector<ReceivedSpan> TestCollector::spans() const {
  std::lock_guard lock(state_->mutex);
  return state_->spans;
}

std::size_t TestCollector::log_exports() const {
  std::lock_guard lock(state_->mutex);
  return state_->log_exports;
}

std::size_t TestCollector::span_exports() const {
  std::lock_guard lock(state_->mutex);
  return state_->span_exports;
}

// The predicate runs with the mutex held, so it must look only at its argument; calling logs() or
// another locking method from it would deadlock. It is tested before the first wait and once more
// at the timeout, and that result is returned.
bool TestCollector::wait_for_logs(const std::function<bool(const std::vector<ReceivedLog>&)>& done,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->logs); });
}

bool TestCollector::wait_for_spans(const std::function<bool(const std::vector<ReceivedSpan>&)>& done,
                                   std::chrono::milliseconds timeout) const {
  // Log exports wake this wait too; the predicate is simply tested again.
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->spans); });
}

// Leaves the hold flag alone, so an export that is being held stays held.
void TestCollector::clear() {
  std::lock_guard lock(state_->mutex);
  state_->logs.clear();
  state_->spans.clear();
  state_->log_exports = state_->span_exports = 0;
}

}  // namespace otlp_collector
