// The test collector against the OpenTelemetry JavaScript SDK's OTLP gRPC
// exporters: what they send must decode as the OTLP our exporter writes.
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exam_server/test_pki.hpp"
#include "otlp_collector/collector.hpp"

namespace {

using namespace std::chrono_literals;

TEST(OtlpJavaScript, TheSdkExportersReachTheTestCollector) {
  const std::filesystem::path dir = HV_OTLP_JS_DIR;
  // Checked first, so a missing install gives this hint and not an import error from node.
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "@opentelemetry" / "exporter-logs-otlp-grpc"))
      << "the npm packages are missing: run scripts/setup.sh (npm ci in " << dir << ")";
  const auto& pki = exam_server::process_trusted_pki();
  otlp_collector::TestCollector collector(pki);
  // The redirect sends node's error output into the same pipe, so the failure messages below can
  // show it.
  const std::string command =
      fmt::format("cd {} && node export.mjs {} {} 2>&1", dir.string(), collector.uri(), pki.ca_cert_file.string());
  // The deleter closes the pipe if an assertion leaves the test early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  // The loop has read to the end of the output, so the child cannot be blocked on a full pipe
  // here. Releasing the pointer keeps the deleter from closing the pipe a second time, and pclose
  // returns the child's exit status.
  EXPECT_EQ(pclose(pipe.release()), 0) << output;

  // Waits for the first record, then the size check makes sure that there is exactly one.
  ASSERT_TRUE(collector.wait_for_logs([](const auto& l) { return !l.empty(); }, 10s)) << output;
  const auto logs = collector.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].body(), "from javascript");
  EXPECT_EQ(logs[0].scope, "js-scope");
  EXPECT_EQ(logs[0].record.severity_number(), opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
  EXPECT_EQ(logs[0].record.severity_text(), "INFO");
  EXPECT_EQ(logs[0].record.attributes(0).value().int_value(), 7);
  EXPECT_EQ(logs[0].resource.at("service.name"), "js-check");
  EXPECT_EQ(logs[0].resource.at("exam_id"), "123");

  ASSERT_TRUE(collector.wait_for_spans([](const auto& s) { return !s.empty(); }, 10s)) << output;
  const auto spans = collector.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].span.name(), "js_span");
  EXPECT_EQ(spans[0].scope, "js-tracer");
  // The identifiers travel as raw bytes, so the sizes are 16 and 8 and not the 32 and 16 of hex
  // text.
  EXPECT_EQ(spans[0].span.trace_id().size(), 16u);
  EXPECT_EQ(spans[0].span.span_id().size(), 8u);
  EXPECT_EQ(spans[0].attributes().at("step"), "one");
  // Equal times are allowed, since a short span may start and end on the same clock reading.
  EXPECT_LE(spans[0].span.start_time_unix_nano(), spans[0].span.end_time_unix_nano());
}

}  // namespace
