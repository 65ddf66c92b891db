// A test OTLP collector on loopback: the LogsService and TraceService
// Export methods over TLS with the test PKI's server certificate; every
// export is recorded, flattened to its records with their resource and
// scope.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exam_server/test_pki.hpp"
#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"

namespace otlp_collector {

// Resource attributes as text (strings unchanged, other kinds in their
// protobuf debug form).
using Attributes = std::map<std::string, std::string>;

struct ReceivedLog {
  Attributes resource;
  std::string scope;
  opentelemetry::proto::logs::v1::LogRecord record;
  // The record's attributes as text.
  Attributes attributes() const;
  std::string body() const { return record.body().string_value(); }
};

struct ReceivedSpan {
  Attributes resource;
  std::string scope;
  opentelemetry::proto::trace::v1::Span span;
  Attributes attributes() const;
};

Attributes attributes_text(const google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>& kvs);

class TestCollector {
 public:
  // Listens on localhost with a port the system picks.
  explicit TestCollector(const exam_server::TestPki& pki);
  ~TestCollector();
  TestCollector(const TestCollector&) = delete;
  TestCollector& operator=(const TestCollector&) = delete;

  std::string uri() const;  // "https://localhost:<port>"
  std::uint16_t port() const;

  std::vector<ReceivedLog> logs() const;
  std::vector<ReceivedSpan> spans() const;
  std::size_t log_exports() const;
  std::size_t span_exports() const;
  // Waits until `done` holds for the records seen so far.
  bool wait_for_logs(const std::function<bool(const std::vector<ReceivedLog>&)>& done,
                     std::chrono::milliseconds timeout) const;
  bool wait_for_spans(const std::function<bool(const std::vector<ReceivedSpan>&)>& done,
                      std::chrono::milliseconds timeout) const;
  void clear();
  // While held, a log export is recorded and its answer waits until the
  // hold ends (the collector's end ends it).
  void hold_answers(bool hold);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace otlp_collector
