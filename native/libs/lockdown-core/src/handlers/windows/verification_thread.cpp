/*
 * Checks process signatures on a thread of its own, so slow checks don't hold up the monitor that
 * asks for them. Requests arrive over one channel, are answered from a cache or by the check
 * function, and go back over a second channel in the order received. The cache and the WMI
 * connection belong to the serving coroutine alone and need no lock. The thread is detached and
 * ends when the request channel yields nothing more or a result can't be delivered.
 */
#include "handlers/windows/verification_thread.hpp"

#include <thread>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "lockdown_windows/com.hpp"
#include "lockdown_windows/paths.hpp"
#include "lockdown_windows/wmi.hpp"
#include "logging/log.hpp"
#include "platform/utf16.hpp"

namespace lockdown_core::handlers::windows {

namespace {

namespace paths = lockdown_windows::paths;
namespace wmi = lockdown_windows::wmi;

constexpr std::string_view kVerificationThreadTarget = "lockdown_core::handlers::windows::process_monitor";

// At most one entry per process id: a miss drops the entry of its pid.
// Paths are compared component by component ("/" and "\" alike), with case.
class VerdictCache {
 public:
  // The start time guards against a reused process id: an entry for pid 40 started at 100 doesn't
  // answer for a pid 40 started at 200. The returned pointer is good only until that entry is
  // replaced or erased, so callers copy the outcome at once.
  const signing::CheckOutcome* find(std::uint32_t pid, std::uint64_t start_time, const std::u16string& path) const {
    auto it = entries_.find(pid);
    if (it == entries_.end() || it->second.start_time != start_time) return nullptr;
    if (it->second.path != paths::parse_path(path)) return nullptr;
    return &it->second.outcome;
  }
  void forget(std::uint32_t pid) { entries_.erase(pid); }
  // Replaces an existing entry for the pid, which keeps the map at one entry for each process id.
  void put(std::uint32_t pid, std::uint64_t start_time, const std::u16string& path, signing::CheckOutcome outcome) {
    entries_.insert_or_assign(pid, Entry{start_time, paths::parse_path(path), std::move(outcome)});
  }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::uint64_t start_time;
    paths::PathParts path;
    signing::CheckOutcome outcome;
  };
  std::unordered_map<std::uint32_t, Entry> entries_;
};

// For log fields only; the text "not found" stands for a request without a path.
std::string path_field(const std::optional<std::u16string>& path) {
  return path ? platform::from_utf16_lossy(*path) : std::string("not found");
}

// One request: from the cache, or checked (and cached when it has a path).
signing::CheckResult answer(VerdictCache& cache, const VerificationRequest& request, const SignatureCheck& check,
                            const wmi::WmiConnection* connection) {
  // A request without a path can't be matched to an entry, so it goes to the check each time.
  if (request.path && !cache.empty()) {
    if (const auto* cached = cache.find(request.pid, request.start_time, *request.path)) {
      HV_TRACE(kVerificationThreadTarget, "cache hit", {"result", signing::debug_text(*cached)});
      return *cached;
    }
  }
  // Dropped before the check, so a failed check or a request without a path leaves no stale entry
  // behind for this pid.
  cache.forget(request.pid);
  auto checked = check(request.pid, request.path, connection);
  if (!checked) {
    // Not cached: the next request of the process is checked again.
    HV_ERROR(kVerificationThreadTarget, "process verification returned error", {"err", display(checked.error())},
             {"pid", request.pid}, {"path", path_field(request.path)});
    return checked;
  }
  // A verdict here is an outcome, not an error: it is logged, then cached and returned like any
  // other. Without a path it is logged at debug level only.
  if (const auto* verdict = std::get_if<signing::SignatureVerdict>(&*checked)) {
    if (request.path)
      HV_WARN(kVerificationThreadTarget, "process signature validation failed", {"err", signing::debug_text(*verdict)},
              {"path", path_field(request.path)});
    else
      HV_DEBUG(kVerificationThreadTarget, "process signature validation failed", {"err", signing::debug_text(*verdict)},
               {"path", "not found"});
  }
  // Failed verdicts are cached as well, so the same process asking again is answered without a
  // second check or another warning.
  if (request.path) cache.put(request.pid, request.start_time, *request.path, *checked);
  return checked;
}

// Both a returned error and an abandoned COM call end in an empty result, so the thread goes on to
// serve requests without a connection.
std::optional<wmi::WmiConnection> open_connection() {
  try {
    auto connected = wmi::connect_wmi();
    if (connected) return std::move(*connected);
    HV_ERROR(kVerificationThreadTarget, "failed to create wmi connection for process verification thread",
             {"err", display(connected.error())});
  } catch (const lockdown_windows::com::ComAbandoned& e) {
    HV_ERROR(kVerificationThreadTarget, "failed to create wmi connection for process verification thread",
             {"err", e.what()});
  }
  return std::nullopt;
}

asio::awaitable<void> serve(VerificationRequestReceiver requests, VerificationResultSender results,
                            SignatureCheck check) {
  VerdictCache cache;
  auto connection = open_connection();
  // Null when the connection failed, and a check function must accept that. It points into
  // `connection`, which lives as long as the loop.
  const wmi::WmiConnection* wmi_connection = connection ? &*connection : nullptr;
  for (;;) {
    // An empty result means no more requests will come, which is the normal way for the loop to
    // end.
    auto request = co_await requests.recv();
    if (!request) break;
    logging::Span span(logging::Level::Trace, kVerificationThreadTarget, "verification request received",
                       {{"pid", request->pid}, {"st", request->start_time}, {"path", path_field(request->path)}});
    auto entered = span.enter();
    auto outcome = answer(cache, *request, check, wmi_connection);
    // The request's start time, pid and path go back with the outcome, so the receiver can tell
    // which process instance it belongs to.
    VerificationResult result{request->start_time, request->pid, request->path, std::move(outcome)};
    // The result channel is bounded, so a slow receiver makes this wait and delays the next
    // request.
    auto sent = co_await results.send(std::move(result));
    if (!sent) {
      HV_WARN(kVerificationThreadTarget, "verification result channel was closed", {"err", "the monitor is gone"});
      break;
    }
  }
  HV_INFO(kVerificationThreadTarget, "process verification thread shutting down");
}

}  // namespace

void run_verification_thread(VerificationRequestReceiver requests, VerificationResultSender results,
                             SignatureCheck check) {
  // An empty check function selects the real signature validation; a caller can pass its own in
  // its place.
  if (!check)
    check = [](std::uint32_t pid, std::optional<std::u16string> path, const wmi::WmiConnection* wmi) {
      return signing::validate_process_signature(pid, std::move(path), wmi);
    };
  // The thread's own loop: its waits block this thread alone.
  asio::io_context context;
  // The coroutine only starts once the context runs below. It takes over both channel ends and the
  // check, so they are released when it finishes.
  asio::co_spawn(context, serve(std::move(requests), std::move(results), std::move(check)), asio::detached);
  // Returns when the serving coroutine has ended, since the context then has no work left, and the
  // thread ends with it.
  context.run();
}

// Creates both channels and starts the thread, handing the caller the sending end for requests and
// the receiving end for results.
VerificationChannels spawn_verification_thread(SignatureCheck check) {
  // Requests are unbounded, so sending one doesn't wait for a check to finish; only the results
  // have a capacity.
  auto [request_sender, request_receiver] = runtime::mpsc::unbounded_channel<VerificationRequest>();
  auto [result_sender, result_receiver] = runtime::mpsc::channel<VerificationResult>(kVerificationResultCapacity);
  // Nothing joins this thread, so the caller's hold on it is through the channel ends returned
  // below.
  std::thread(run_verification_thread, std::move(request_receiver), std::move(result_sender), std::move(check))
      .detach();
  return {std::make_shared<VerificationSender>(std::move(request_sender)), std::move(result_receiver)};
}

}  // namespace lockdown_core::handlers::windows
