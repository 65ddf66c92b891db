// bench-deps: lockdown-core
// bench-private-includes: native/libs/lockdown-core/src
// The process monitor on the simulated machine: the time from a forbidden
// process's creation to its kill, over 1000 processes started in a burst,
// beside the floor the goal sets (one loop period, 10 s); and the
// verification thread's checks per second with a cold cache (every request a
// new process) and a warm one (the same requests again), the cold rate being
// the peer of the warm one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <thread>
#include <vector>

#include "handlers/conventions.hpp"
#include "handlers/windows/process_monitor.hpp"
#include "handlers/windows/verification_thread.hpp"
#include "lockdown_model/default_operation_definitions.hpp"
#include "lockdown_model/operation_builder.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/sim/trust_admin.hpp"
#include "platform/sim/wmi_admin.hpp"
#include "platform/utf16.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace lockdown_core;
using namespace lockdown_model;
using namespace std::chrono_literals;
namespace admin = platform::sim::admin;
using Clock = std::chrono::steady_clock;

// Both measurements run on one simulated machine and one runtime, the verification rate first.
// Each drives the handlers directly and takes its figures from outside them: verification_rate
// times a round trip through the request and result channels, while kill_latency starts processes
// and later matches the machine's journal of calls against their creation times. The journal is
// shared, so kill_latency filters it by the process ids it created. Waiting is done by polling
// through wait_for, with a limit on each wait.
constexpr int kBurst = 1000;  // the format text below names it
constexpr const char* kStudentSid = "S-1-5-21-3623811015-3361044348-30300820-1001";

// The condition is tested before the clock, so one that already holds succeeds at once, and one
// that turns true during the last sleep still counts. The wait can overrun its limit by a sleep
// and the time done() takes.
template <class F>
bool wait_for(F done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

ApplicableOperation monitor_operation(const OperationDefinition& definition) {
  OperationBuilder builder(clone_operation_definition(definition));
  // All three list parameters are set to empty arrays. Each call consumes the builder and hands
  // back the next one or a failure, hence the test before each following step.
  auto step = std::move(builder).string_array_parameter(0, {});
  if (step) step = std::move(*step).string_array_parameter(1, {});
  if (step) step = std::move(*step).string_array_parameter(2, {});
  auto built = std::move(*step).build();
  built->id = 7;
  built->name = "process monitor";
  return *built;
}

// FILETIME counts 100 ns ticks from 1601, so dividing by 10000 gives milliseconds and the
// subtraction moves the origin to 1970. For example, 116444736000010000 becomes 11644473600001 and
// then 1 ms.
std::int64_t unix_ms_of_filetime(std::int64_t filetime) { return filetime / 10000 - 11644473600000; }

void kill_latency(platform::sim::TestMachine& tm, runtime::Runtime& rt) {
  // Atomic because the callback may run on a runtime thread while this one polls. It is declared
  // before the sender, whose callback holds a reference to it, and so is destroyed after it.
  std::atomic<bool> started = false;
  handlers::ScopedNotificationSender sender(
      [&](ApplicableOperation, lockdown_ipc::OperationStatus status) -> asio::awaitable<handlers::NotifyAnswer> {
        if (std::holds_alternative<lockdown_ipc::OperationStatus::Started>(status.value)) started = true;
        co_return lockdown_ipc::IpcResponse::Success();
      });
  auto definitions = build_default_operation_definitions();
  handlers::windows::ProcessMonitor monitor(clone_operation_definition(definitions.at(7)));
  auto op = monitor_operation(definitions.at(7));
  if (!rt.block_on(monitor.run(op))) return;
  auto listening = [&] {
    for (const auto& c : tm.calls("wmi"))
      if (c.operation == "ExecNotificationQuery") return true;
    return false;
  };
  // Both signs are required before the burst: the Started status alone does not show that the
  // notification query has been issued, and the journal alone does not show that the operation
  // reported its start.
  if (!wait_for([&] { return started.load() && listening(); }, 30s)) {
    std::printf("the monitor did not start\n");
    return;
  }
  (void)admin::write_file(tm.machine(), u"C:\\Apps\\cheat.exe", "MZ cheat");
  std::map<platform::Dword, std::int64_t> created;  // pid -> creation, Unix ms
  for (int i = 0; i < kBurst; ++i) {
    admin::ProcessRecord record{.parent_pid = 3560,
                                .exe_name = u"cheat.exe",
                                .image_path = u"C:\\Apps\\cheat.exe",
                                .command_line = u"C:\\Apps\\cheat.exe",
                                .session_id = 1,
                                .user_sid = kStudentSid,
                                .working_dir = u"C:\\Users\\student"};  // started now
    auto pid = admin::start_process(tm.machine(), record);
    // Zero means that the creation time is not known yet.
    if (pid) created[*pid] = 0;
  }
  auto listed = admin::processes(tm.machine()).value();
  // A process that was killed before this listing keeps its zero and is left out of the latencies
  // below, so the printed count can be under 1000 even when every process died.
  for (const auto& p : listed)
    if (created.contains(p.pid)) created[p.pid] = unix_ms_of_filetime(p.start_time);
  auto alive = [&] {
    std::size_t n = 0;
    auto now = admin::processes(tm.machine()).value();
    for (const auto& p : now) n += created.contains(p.pid);
    return n;
  };
  if (!wait_for([&] { return alive() == 0; }, 120s)) std::printf("%zu forbidden processes still live\n", alive());
  std::vector<std::int64_t> latencies;
  for (const auto& call : tm.calls("processes")) {
    // Other calls and terminations with a nonzero result are dropped; the next test keeps just
    // subjects made of digits, which stoul can turn into a process id.
    if (call.operation != "TerminateProcess" || call.result != 0) continue;
    if (call.subject.empty() || !std::all_of(call.subject.begin(), call.subject.end(), ::isdigit)) continue;
    auto pid = static_cast<platform::Dword>(std::stoul(call.subject));
    if (auto it = created.find(pid); it != created.end() && it->second != 0)
      latencies.push_back(call.time_ms - it->second);
  }
  (void)rt.block_on(monitor.stop(op));
  (void)wait_for([&] { return monitor.running_tasks() == 0; }, 30s);
  (void)admin::end_notification_queries(tm.machine());
  if (latencies.empty()) {
    std::printf("no kills were journaled\n");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  const double floor_ms = 10000.0;  // one loop period
  // With an even count this is the upper of the two middle values: for 1000 latencies, index 500,
  // the 501st smallest.
  const auto median = latencies[latencies.size() / 2];
  const auto worst = latencies.back();
  std::printf(
      "creation to kill, measured for %zu of 1000 processes started in a burst: median %lld ms, worst %lld ms; "
      "loop period %.0f ms; worst / period = %.3f\n",
      latencies.size(), static_cast<long long>(median), static_cast<long long>(worst), floor_ms,
      static_cast<double>(worst) / floor_ms);
}

void verification_rate(platform::sim::TestMachine& tm, runtime::Runtime& rt) {
  constexpr int kRequests = 500;
  std::vector<std::u16string> files;
  for (int i = 0; i < 10; ++i) {
    auto path = platform::to_utf16("C:\\Apps\\signed" + std::to_string(i) + ".exe");
    (void)admin::write_file(tm.machine(), path, "MZ signed " + std::to_string(i));
    (void)admin::sign_file(tm.machine(), path, "Vendor");
    files.push_back(path);
  }
  auto channels = handlers::windows::spawn_verification_thread();
  // One pass sends all requests before it reads any result, then takes as many results as it sent,
  // so the rate covers the whole batch and not single round trips. Paths repeat every ten
  // requests: request 23 has id 100023 and uses files[3].
  auto pass = [&] {
    const auto begin = Clock::now();
    for (int i = 0; i < kRequests; ++i)
      (void)channels.requests->send({static_cast<std::uint32_t>(100000 + i), 1, files[i % files.size()]});
    for (int i = 0; i < kRequests; ++i) (void)rt.block_on(channels.results.recv());
    return kRequests / std::chrono::duration<double>(Clock::now() - begin).count();
  };
  // The order matters: the first pass meets ids the cache has not seen, and the second repeats the
  // same ids and paths. Swapping or adding a pass before these would change what "cold" means.
  const double cold = pass();
  const double warm = pass();
  channels.requests.reset();
  std::printf("verification thread: cold cache %.0f checks/s, warm cache %.0f checks/s; warm / cold = %.1f\n", cold,
              warm, warm / cold);
}

}  // namespace

int main() {
  try {
    // Declared before the runtime, so the machine is destroyed after it.
    platform::sim::TestMachine tm;
    auto rt = runtime::Runtime::create(4);
    if (!rt) return 1;
    verification_rate(tm, **rt);
    kill_latency(tm, **rt);
    (*rt)->shutdown();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "process monitor benchmark failed: %s\n", e.what());
    return 1;
  }
}
