// bench-deps: lockdown-ipc platform
// The pipe layer against a bare Unix-socket echo of the same bytes on this
// machine: round-trip latency of one Ping (frame, request and response
// texts, the server's request loop; the peer check is made once per
// connection and is cached), and requests per second with 10 clients at
// once. Prints the ratios pipe layer / bare echo at the end.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/server.hpp"
#include "lockdown_ipc/texts.hpp"
#include "platform/sim/test_machine.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace {

using namespace lockdown_ipc;
using Clock = std::chrono::steady_clock;

// Times equal batches of Ping exchanges over a bare Unix socket and over the pipe layer, then
// compares them. Each benchmark starts its own in-process server, connects before the clock
// starts, and hands the measured interval to the library as manual time, so set-up stays out of
// the figures. RatioReporter turns the time per batch into microseconds or requests per second and
// leaves it in four globals, which main reads once the runs are over. Clients of the echo server
// must be closed before it is destroyed, because its worker threads end only when their
// connections do.
constexpr int kBatch = 2000;
constexpr int kClients = 10;

// The bytes of one exchange: the framed request "Ping:" and the framed answer "Success:".
const std::string kRequest = std::string("\x05\x00\x00\x00", 4) + "Ping:";
// The explicit length 4 keeps the zero bytes, where a C string would stop at the first. "Success:"
// is 8 bytes, so the little-endian prefix says 8 and the message takes 12 bytes of the 64-byte
// buffers.
const std::string kAnswer = std::string("\x08\x00\x00\x00", 4) + "Success:";

// Zero means not measured: main prints a ratio only when both its figures are above zero.
double g_bare_latency = 0, g_ipc_latency = 0, g_bare_rps = 0, g_ipc_rps = 0;

// A stream read may return part of a message, so this loops until n bytes are in. End of stream
// and errors both give false, which is how an echo worker learns that its client has closed.
bool read_exact(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = ::read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // would end the process.
    auto r = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// A blocking echo server: one thread per connection answers each request
// with the answer bytes.
class BareEcho {
 public:
  BareEcho() {
    path_ = std::filesystem::temp_directory_path() / ("hv-bare-echo-" + std::to_string(getpid()));
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = address();
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
      throw std::system_error(errno, std::generic_category(), "listen on " + path_.string());
    // Started last, once the socket listens: a throw above then leaves no running thread, whose
    // destructor would end the program.
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        workers_.emplace_back([fd] {
          char buf[64];
          while (read_exact(fd, buf, kRequest.size()) && write_all(fd, kAnswer)) {
          }
          ::close(fd);
        });
      }
    });
  }
  ~BareEcho() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The shutdown above wakes the blocked accept, and its error ends the acceptor. It is joined
    // before the workers because it appends to workers_, which must not grow while the next loop
    // walks it.
    acceptor_.join();
    for (auto& w : workers_) w.join();
    ::unlink(path_.c_str());
  }
  int connect() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = address();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      throw std::system_error(errno, std::generic_category(), "connect to " + path_.string());
    return fd;
  }

 private:
  sockaddr_un address() const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    return a;
  }
  std::filesystem::path path_;
  int listener_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Each request waits for its answer, so a connection has one exchange in flight, as in pings on
// the pipe side.
void round_trips(int fd, int n) {
  char buf[64];
  for (int i = 0; i < n; ++i) {
    write_all(fd, kRequest);
    read_exact(fd, buf, kAnswer.size());
  }
}

// A server of the pipe layer in this process and its runtime.
// A pipe name of its own for each setup: the benchmark library runs a
// benchmark more than once, and each run starts its own server.
std::string next_pipe_name() {
  static std::atomic<int> n{0};
  return "bench_ipc_pipe_" + std::to_string(n++);
}

struct IpcSetup {
  std::string name = next_pipe_name();
  std::unique_ptr<runtime::Runtime> rt = std::move(runtime::Runtime::create(4).value());
  std::shared_ptr<IpcServer> server = std::make_shared<IpcServer>(ServerConfig::with_name(name));
  runtime::JoinHandle<IpcResult<void>> task;

  static asio::awaitable<IpcResult<void>> serve(std::shared_ptr<IpcServer> s) { co_return co_await s->start(); }
  IpcSetup() {
    task = runtime::spawn(rt->executor(), serve(server));
    // Nothing here signals that start() is listening, so the pause gives it time before the first
    // connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~IpcSetup() {
    try {
      // Shutdown comes first, then the join, so that start() has returned before the server and
      // runtime members are destroyed.
      server->shutdown();
      (void)rt->block_on(task.join());
    } catch (...) {
      std::terminate();  // as a destructor's escaping exception would
    }
  }
  std::optional<IpcClient> connect() {
    auto c = rt->block_on(connect_ipc_client(name));
    if (!c) {
      std::fprintf(stderr, "connect: %s\n", c.error().text().c_str());
      return std::nullopt;
    }
    return std::move(*c);
  }
};

// Holds the client by reference, so the client must outlive the coroutine. A failed or
// unsuccessful reply adds 0, so only a batch without failures returns n.
asio::awaitable<int> pings(IpcClient& client, int n) {
  int ok = 0;
  const auto request = IpcRequest::ping();
  for (int i = 0; i < n; ++i) {
    auto r = co_await send_request(client, request);
    ok += r && r->success;
  }
  co_return ok;
}

void BM_BareEchoRoundTrip(benchmark::State& state) {
  BareEcho echo;
  int fd = echo.connect();
  for (auto _ : state) {
    auto start = Clock::now();
    round_trips(fd, kBatch);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  ::close(fd);
  g_bare_latency = 0;
  // An inverted rate is seconds per round trip: one iteration of 2000 trips in 0.02 s gives
  // 0.00001 s, which is 10 us.
  state.counters["us_per_round_trip"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_PipePingRoundTrip(benchmark::State& state) {
  IpcSetup setup;
  auto client = setup.connect();
  if (!client) return state.SkipWithError("no connection");
  for (auto _ : state) {
    auto start = Clock::now();
    int ok = setup.rt->block_on(pings(*client, kBatch));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (ok != kBatch) state.SkipWithError("a ping failed");
  }
  state.counters["us_per_round_trip"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_BareEchoTenClients(benchmark::State& state) {
  BareEcho echo;
  std::vector<int> fds;
  fds.reserve(kClients);
  for (int i = 0; i < kClients; ++i) fds.push_back(echo.connect());
  for (auto _ : state) {
    auto start = Clock::now();
    // Starting and joining the ten threads falls inside the timed interval; the connections are
    // already open.
    std::vector<std::thread> threads;
    threads.reserve(fds.size());
    for (int fd : fds) threads.emplace_back([fd] { round_trips(fd, kBatch); });
    for (auto& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  for (int fd : fds) ::close(fd);
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch * kClients), benchmark::Counter::kIsRate);
}

asio::awaitable<int> all_clients(std::vector<IpcClient>* clients, asio::any_io_executor ex) {
  std::vector<runtime::JoinHandle<int>> tasks;
  // All ten are spawned before the first join, so they can overlap. Each refers to an element of
  // the vector, which must not grow or be destroyed until they are joined.
  for (auto& c : *clients) tasks.push_back(runtime::spawn(ex, pings(c, kBatch)));
  int ok = 0;
  for (auto& t : tasks) {
    auto joined = co_await t.join();
    // A task that failed counts as 0 pings, so the total misses 20000 and the caller reports an
    // error.
    ok += joined.value_or(0);
  }
  co_return ok;
}

void BM_PipeTenClients(benchmark::State& state) {
  IpcSetup setup;
  std::vector<IpcClient> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = setup.connect();
    if (!c) return state.SkipWithError("no connection");
    clients.push_back(std::move(*c));
  }
  for (auto _ : state) {
    auto start = Clock::now();
    int ok = setup.rt->block_on(all_clients(&clients, setup.rt->executor()));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (ok != kBatch * kClients) state.SkipWithError("a ping failed");
  }
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch * kClients), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BareEchoRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipePingRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEchoTenClients)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeTenClients)->UseManualTime()->Unit(benchmark::kMillisecond);

// Keeps the per-run numbers for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto name = run.benchmark_name();
      double per_batch = run.GetAdjustedRealTime();  // milliseconds per iteration
      // Matched by prefix because the library appends to the name how time was measured. A batch
      // of 20 ms is 20 * 1000 / 2000 = 10 us per round trip.
      if (name.starts_with("BM_BareEchoRoundTrip")) g_bare_latency = per_batch * 1000.0 / kBatch;
      if (name.starts_with("BM_PipePingRoundTrip")) g_ipc_latency = per_batch * 1000.0 / kBatch;
      // Ten clients make 20000 requests per iteration, so 50 ms gives 20000 / 0.05 = 400000
      // requests per second.
      if (name.starts_with("BM_BareEchoTenClients")) g_bare_rps = kBatch * kClients / (per_batch / 1000.0);
      if (name.starts_with("BM_PipeTenClients")) g_ipc_rps = kBatch * kClients / (per_batch / 1000.0);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // One simulated machine (and pipe folder) for the whole run.
  platform::sim::TestMachine machine;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_bare_latency > 0 && g_ipc_latency > 0)
    std::printf("round trip: pipe layer %.1f us, bare echo %.1f us, ratio %.2f (goal: within 2)\n", g_ipc_latency,
                g_bare_latency, g_ipc_latency / g_bare_latency);
  // The bare rate is divided by the pipe layer's here, so in both printed ratios a value above 1
  // means the pipe layer is slower.
  if (g_bare_rps > 0 && g_ipc_rps > 0)
    std::printf("10 clients: pipe layer %.0f requests/s, bare echo %.0f requests/s, ratio %.2f\n", g_ipc_rps,
                g_bare_rps, g_bare_rps / g_ipc_rps);
  return 0;
}
