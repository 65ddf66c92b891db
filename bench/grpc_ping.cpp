// bench-deps: grpc exam-server-peer hv-proto-grpc
// Round trip of one unary Ping against the test exam server on loopback:
// our stack (codec, call wrapper, generic stub, awaited from the runtime)
// beside a protoc-generated grpc++ client on its own channel. Prints the
// ratio ours/generated of the wall time per call.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "bench_support.hpp"
#include "exam_server/exam_server.hpp"
#include "intserver/service/v1/intserver_service.grpc.pb.h"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "server_calls/connect_channel.hpp"
#include "server_calls/service_stubs.hpp"

namespace {

struct Setup {
  exam_server::TestPki pki;
  std::unique_ptr<exam_server::ExamServer> server;
  std::unique_ptr<runtime::Runtime> runtime;

  Setup() {
    const auto dir = std::filesystem::temp_directory_path() / ("hv-bench-ping-" + std::to_string(::getpid()));
    pki = exam_server::make_test_pki(dir);
    // NOLINTBEGIN(concurrency-mt-unsafe): set once, before the channels read it
    ::setenv("SSL_CERT_FILE", pki.ca_cert_file.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    // NOLINTEND(concurrency-mt-unsafe)
    server = std::make_unique<exam_server::ExamServer>(exam_server::ServerOptions{pki});
    runtime = std::move(*runtime::Runtime::create(2));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

asio::awaitable<bool> ping_many(std::string uri, std::int64_t count) {
  auto channel = co_await server_calls::connect_channel(std::move(uri));
  if (!channel) co_return false;
  server_calls::IntServerServiceClient client(std::move(*channel));
  for (std::int64_t i = 0; i < count; ++i) {
    protocol::intserver::service::v1::PingRequest request;
    auto reply = co_await client.ping(request);
    if (!reply) co_return false;
  }
  co_return true;
}

void BM_PingRoundTrip_Ours(benchmark::State& state) {
  auto& s = setup();
  const std::string uri = s.server->uri();
  for (auto _ : state) {
    std::string copy = uri;
    if (!s.runtime->block_on(ping_many(std::move(copy), state.range(0)))) state.SkipWithError("ping failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PingRoundTrip_Generated(benchmark::State& state) {
  auto& s = setup();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = s.pki.ca_cert_pem;
  for (auto _ : state) {
    auto channel = grpc::CreateChannel(s.server->address(), grpc::SslCredentials(tls));
    auto stub = intserver::service::v1::IntServerService::NewStub(channel);
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      intserver::service::v1::PingRequest request;
      intserver::service::v1::PingResponse response;
      if (!stub->Ping(&context, request, &response).ok()) state.SkipWithError("ping failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A new connection and then 200 calls on it, so the handshake weighs little.
BENCHMARK(BM_PingRoundTrip_Ours)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingRoundTrip_Generated)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void print_ratio(const bench_support::FigureReporter& runs) {
  auto ratio = runs.ratio("BM_PingRoundTrip_Ours/200/real_time", "BM_PingRoundTrip_Generated/200/real_time");
  if (ratio) std::printf("\nratio ours/generated (wall time per call; goal within 1.2): %.2f\n", *ratio);
}

}  // namespace

int main(int argc, char** argv) {
  int status = bench_support::run_benchmarks(argc, argv, bench_support::Clock::Real, print_ratio);
  if (status == 0) setup().server->shutdown();
  return status;
}
