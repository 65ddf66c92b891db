// bench-deps: optl otlp-collector-peer exam-server-peer
// Events per second through the whole logging stack (sealed files, the
// event-log file, OTLP to the test collector) beside the capture layer
// alone, from 1 and from 8 emitting threads; and the cost of one sealed
// line beside its floor, two X25519 operations (what `openssl speed
// x25519` measures), in the same run. Prints both ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "bench_support.hpp"
#include "exam_server/test_pki.hpp"
#include "logging/capture.hpp"
#include "logging/log.hpp"
#include "optl/encryption.hpp"
#include "optl/optl_builder.hpp"
#include "optl/otlp/pipelines.hpp"
#include "otlp_collector/collector.hpp"

namespace {

// Two pairs of benchmarks feed print_ratios, each setting a full path against a cheaper one. The
// sealing pair runs on one thread and shares no mutable state. The throughput pair runs the same
// emit_events loop and differs just in what thread 0 installs around it: the subscriber of the
// process-wide Stack, or a LogCapture. print_ratios finds the runs by their registered names, so a
// renamed function or a changed registration must be followed there.
const std::string kRecord =
    R"({"level":"INFO","target":"app_lib::command::logger","code.namespace":"app_lib::command::logger",)"
    R"("code_filepath":"native/apps/halvarin/src/command/logger.cpp","code_filename":"logger.cpp","code.lineno":42,)"
    R"("timestamp":"2026-12-16T02:00:00.123456+00:00","fields":{"client_event":"ServerComSuccess","message":"saved"},)"
    R"("resources":{"session_id":"4a0c2f9e-0000-4000-8000-000000000000","version":"26.1.10"}})";

void BM_SealOneLine(benchmark::State& state) {
  for (auto _ : state) {
    // A new encoder in each iteration puts its construction and finish() into the price of a line,
    // and no encoder state passes from one line to the next.
    optl::LineEncoder encoder;
    if (!optl::encrypt_log_line(kRecord, encoder)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(encoder.finish());
  }
}

// The floor: a key pair from 32 bytes and one agreement, as the seal does.
void BM_TwoX25519Operations(benchmark::State& state) {
  const auto peer_bytes = optl::log_recipient_public_key();
  // The peer key is built once, outside the timed loop.
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_bytes.data(), peer_bytes.size());
  std::uint8_t secret[32] = {1, 2, 3};
  std::uint8_t out[32];
  for (auto _ : state) {
    // Making the private key also computes its public half, which is the first X25519 operation;
    // EVP_PKEY_derive below is the second.
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, sizeof secret);
    std::uint8_t pub[32];
    std::size_t pub_size = sizeof pub;
    EVP_PKEY_get_raw_public_key(own, pub, &pub_size);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    // EVP_PKEY_derive reads this as the buffer's capacity and overwrites it with the length
    // written, so it is set again in each iteration.
    std::size_t size = sizeof out;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, out, &size);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(own);
    // Feeding output back into the key makes each iteration depend on the one before. Any byte
    // will do, because X25519 clamps the scalar itself.
    secret[0] = pub[0];
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_free(peer);
}

struct Stack {
  // Members are destroyed in reverse order, so the collector outlives both the subscriber and the
  // state that were built against its address.
  std::unique_ptr<otlp_collector::TestCollector> collector;
  std::shared_ptr<logging::Subscriber> subscriber;
  std::optional<optl::OptlState> state;
  std::filesystem::path dir;

  Stack() {
    collector = std::make_unique<otlp_collector::TestCollector>(exam_server::process_trusted_pki());
    dir = std::filesystem::temp_directory_path() / ("hv-bench-optl-" + std::to_string(::getpid()));
    optl::OptlBuilder b;
    b.level = {logging::Level::Info};
    b.endpoint = collector->uri();
    b.service_name = "halvarin";
    b.attributes = optl::starting_attributes("26.1.10", optl::os_description());
    b.directory = dir;
    b.file_name = optl::base_file_name("halvarin", std::chrono::system_clock::now());
    b.file_layer = true;
    auto built = optl::build_subscriber(std::move(b));
    if (!built) throw std::runtime_error(built.error().text());
    subscriber = built->subscriber;
    state.emplace(std::move(built->state));
  }
  ~Stack() {
    // The state goes first, while its directory and the collector still exist; remove_all then
    // deletes the files.
    state.reset();
    std::filesystem::remove_all(dir);
  }
};

Stack& stack() {
  // Built on the first call, which comes from BM_WholeStack, and kept until the process exits, so
  // the runs with 1 and 8 threads share one stack.
  static Stack s;
  return s;
}

void emit_events(benchmark::State& state) {
  for (auto _ : state) {
    HV_INFO("app_lib::command::logger", "saved",
            logging::Field("client_event", logging::FieldValue(std::string("ServerComSuccess")), true),
            {"question", 12});
  }
  // Each thread reports its own iterations and the library adds them up: 8 threads with 1000 each
  // in 2 ms of real time give 4,000,000 events per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_WholeStack(benchmark::State& state) {
  // Static because every thread runs this function; thread 0 alone touches it. The library holds
  // all threads at the start of the loop and again at its end, so the subscriber is in place
  // before the first event and is removed after the last.
  static std::unique_ptr<logging::ScopedSubscriber> scope;
  if (state.thread_index() == 0) scope = std::make_unique<logging::ScopedSubscriber>(stack().subscriber);
  emit_events(state);
  if (state.thread_index() == 0) scope.reset();
}

void BM_CaptureLayerOnly(benchmark::State& state) {
  static std::unique_ptr<logging::LogCapture> capture;
  if (state.thread_index() == 0) capture = std::make_unique<logging::LogCapture>(logging::Level::Info);
  emit_events(state);
  if (state.thread_index() == 0) capture.reset();
}

BENCHMARK(BM_SealOneLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoX25519Operations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureLayerOnly)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeStack)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void print_ratios(const bench_support::FigureReporter& runs) {
  if (auto seal = runs.ratio("BM_SealOneLine", "BM_TwoX25519Operations"))
    std::printf("\nsealed line / two X25519 operations (goal at most 1.4): %.2f\n", *seal);
  for (const char* threads : {"1", "8"}) {
    // UseRealTime and Threads add these suffixes to the registered name.
    auto whole = runs.rate(std::string("BM_WholeStack/real_time/threads:") + threads);
    auto capture = runs.rate(std::string("BM_CaptureLayerOnly/real_time/threads:") + threads);
    if (whole && capture && *capture > 0)
      std::printf("events per second, whole stack / capture layer alone, %s thread(s): %.0f / %.0f = %.3f\n", threads,
                  *whole, *capture, *whole / *capture);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_benchmarks(argc, argv, bench_support::Clock::Cpu, print_ratios);
}
