// The monitor task: the start-up sweep, then one event at a time from the
// process-creation listener, the interval, the verification thread and the
// stop channel, each source fed into one queue in arrival order.
#include <fmt/format.h>

#include "handlers/conventions.hpp"
#include "handlers/windows/process_monitor.hpp"
#include "lockdown_ipc/codesign.hpp"
#include "lockdown_windows/fs.hpp"
#include "lockdown_windows/process/handle.hpp"
#include "lockdown_windows/process/listener.hpp"
#include "lockdown_windows/process/lookup.hpp"
#include "lockdown_windows/process/terminate.hpp"
#include "logging/log.hpp"
#include "platform/utf16.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace lockdown_core::handlers::windows {

namespace {

namespace process = lockdown_windows::process;
namespace snapshot = lockdown_windows::process::snapshot;
using lockdown_windows::WindowsError;
using process::StartedProcess;

// The same target as in the handler's own file, so the log shows task and handler under one name.
constexpr std::string_view kProcessMonitorLoopTarget = "lockdown_core::handlers::windows::process_monitor";
constexpr std::string_view kExplorer = "explorer.exe";

// An empty value is an event of its own here, as in ResultEvent: it carries the end of the source
// through the queue to the loop.
struct ListenerEvent {
  std::optional<StartedProcess> process;  // none: the listener stopped
};
struct TickEvent {};
struct ResultEvent {
  std::optional<VerificationResult> result;  // none: the thread ended
};
struct StopEvent {};
using Event = std::variant<ListenerEvent, TickEvent, ResultEvent, StopEvent>;
using EventSender = runtime::mpsc::UnboundedSender<Event>;

// Each source's forwarder ends when its source closes (after saying so) or
// when the task no longer takes events.
template <class Receiver, class Wrap>
asio::awaitable<void> forward(Receiver source, std::shared_ptr<EventSender> events, Wrap wrap) {
  for (;;) {
    auto value = co_await source.recv();
    // The empty value that marks the end is still wrapped and sent, and then the forwarder
    // returns. Without that last event the loop would not notice that its source is gone.
    const bool closed = !value;
    if (!events->send(wrap(std::move(value)))) co_return;
    if (closed) co_return;
  }
}

// A timer has no end of its own, so this runs until the queue refuses an event or the task aborts
// it.
asio::awaitable<void> forward_ticks(runtime::Duration period, std::shared_ptr<EventSender> events) {
  runtime::Interval interval(period, runtime::MissedTicks::Burst);
  for (;;) {
    co_await interval.tick();
    if (!events->send(Event{TickEvent{}})) co_return;
  }
}

// The stop takes its place behind the events already queued, and the task handles those first.
asio::awaitable<void> forward_stop(StopReceiver stop, std::shared_ptr<EventSender> events) {
  (void)co_await stop.recv();  // the message, a lag or the channel's end alike
  (void)events->send(Event{StopEvent{}});
}

std::string lossy(const std::u16string& text) { return platform::from_utf16_lossy(text); }

// The state of one run. The loop awaits each step before it takes the next event, so the members
// need no lock; what the handler reads from outside are the atomics of MonitorRun.
class MonitorTask {
 public:
  // snapshot_ is built from the member lists_, since the parameter has been moved from by then.
  // That relies on lists_ being declared before snapshot_.
  MonitorTask(ApplicableOperation operation, MonitorLists lists, ProcessMonitorSettings settings,
              std::shared_ptr<MonitorRun> run)
      : operation_(std::move(operation)),
        lists_(std::move(lists)),
        settings_(std::move(settings)),
        run_(std::move(run)),
        snapshot_(snapshot::new_process_snapshot(lists_.whitelist)) {}

  asio::awaitable<void> run(StopReceiver stop);

 private:
  asio::awaitable<void> explorer_step();
  // False when an illegal parent was found but could not be killed.
  asio::awaitable<bool> illegal_parent_step();
  // false: the task ends.
  asio::awaitable<bool> on_started_process(const std::optional<StartedProcess>& started);
  asio::awaitable<void> on_tick();
  asio::awaitable<bool> on_result(const std::optional<VerificationResult>& result);
  asio::awaitable<void> on_check_error(const VerificationResult& result, const WindowsError& error);
  asio::awaitable<void> on_verdict(const VerificationResult& result, const signing::SignatureVerdict& verdict);
  asio::awaitable<void> on_validated(const VerificationResult& result, const signing::ValidatedProcess& validated);
  // The set of the snapshot itself, shared by the handlers for started processes and for verdicts:
  // a path entered by one of them is not logged as new by another.
  std::set<std::u16string>& reported() { return snapshot_.seen_executables(); }

  ApplicableOperation operation_;
  MonitorLists lists_;
  ProcessMonitorSettings settings_;
  std::shared_ptr<MonitorRun> run_;
  snapshot::ProcessSnapshot snapshot_;
  // True until the Started notice has been delivered; while it is, each tick tries again to end
  // what should not run.
  bool start_pending_ = true;
  // Notified once per path and run.
  std::set<std::u16string> invalid_notified_;
  // Holds the path, or "pid N" for a process whose path is unknown.
  std::set<std::string> check_errors_notified_;
};

// Sweeps first and listens afterwards: process trees, explorer.exe and an illegal parent are dealt
// with before the event loop begins. The sweep does not send Started; that is left to on_tick. The
// loop ends on a stop, on the end of the listener or of the verification thread, or when the queue
// closes.
asio::awaitable<void> MonitorTask::run(StopReceiver stop) {
  auto verification = spawn_verification_thread(settings_.signature_check);
  // The snapshot has its request channel before the first refresh, so it can hand over processes
  // for verification from the beginning.
  snapshot_ = std::move(snapshot_).with_verification_sender(std::move(verification.requests));
  snapshot_.refresh_snapshot();
  HV_INFO(kProcessMonitorLoopTarget, "killing process trees");
  co_await snapshot_.kill_process_trees();
  co_await explorer_step();
  // No forwarder exists yet, so there is nothing to abort on this way out.
  if (!co_await illegal_parent_step()) co_return;
  auto listener = process::spawn_process_listener();

  auto [event_sender, events] = runtime::mpsc::unbounded_channel<Event>();
  auto sender = std::make_shared<EventSender>(std::move(event_sender));
  auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::JoinHandle<void>> forwarders;
  forwarders.push_back(runtime::spawn(
      ex, forward(std::move(listener), sender, [](auto p) { return Event{ListenerEvent{std::move(p)}}; })));
  forwarders.push_back(runtime::spawn(
      ex, forward(std::move(verification.results), sender, [](auto r) { return Event{ResultEvent{std::move(r)}}; })));
  forwarders.push_back(runtime::spawn(ex, forward_ticks(settings_.interval, sender)));
  forwarders.push_back(runtime::spawn(ex, forward_stop(std::move(stop), sender)));
  // The forwarders hold their own shares of the sender. Keeping this one would hold the queue open
  // after the last forwarder had gone, and recv below could wait without end.
  sender.reset();

  bool going = true;
  while (going) {
    auto event = co_await events.recv();
    if (!event) break;
    if (auto* e = std::get_if<ListenerEvent>(&*event)) {
      going = co_await on_started_process(e->process);
    } else if (std::holds_alternative<TickEvent>(*event)) {
      co_await on_tick();
    } else if (auto* r = std::get_if<ResultEvent>(&*event)) {
      going = co_await on_result(r->result);
    } else {
      going = false;
    }
  }
  // The forwarders of the other sources may still be waiting, the timer among them, and would not
  // notice the end of the loop until their next value.
  for (auto& f : forwarders) f.abort();
}

// Sets ended_explorer, from which stop decides whether to start the shell again. A shell that
// cannot be ended is reported but does not end the task.
asio::awaitable<void> MonitorTask::explorer_step() {
  std::string shell_name(kExplorer);
  auto ended = co_await process::handle::terminate_process_by_name(std::move(shell_name));
  if (ended) {
    // A successful call that ended no process leaves the flag false, so stop does not start a
    // shell that was not there before.
    if (*ended) run_->ended_explorer = true;
    HV_INFO(kProcessMonitorLoopTarget, "explorer.exe terminated successfully");
    co_return;
  }
  HV_WARN(kProcessMonitorLoopTarget, "taskkill failed for explorer.exe, verifying process state...",
          {"err", display(ended.error())});
  // The process may still be on its way out when the call fails, so it gets a moment before the
  // second look.
  co_await runtime::sleep(settings_.explorer_recheck_wait);
  shell_name = kExplorer;
  auto running = co_await process::is_process_running(std::move(shell_name));
  // Needs a definite "not running": a failed lookup is treated like a shell that is still there. A
  // shell that has gone by now counts as ended by this run, and stop brings it back.
  if (running && !*running) {
    run_->ended_explorer = true;
    HV_INFO(kProcessMonitorLoopTarget, "explorer.exe is not running, proceeding");
    co_return;
  }
  // Reported once; the other processes are still policed.
  HV_ERROR(kProcessMonitorLoopTarget, "explorer.exe is still running after termination attempt");
  std::string text = "Failed to terminate explorer.exe";
  co_await report_error(operation_, std::move(text), kProcessMonitorLoopTarget);
}

// Finding no illegal parent, or killing the one found, lets the run go on. Otherwise the operation
// gets an Error and the task ends before its first tick, and thus without a Started notice.
asio::awaitable<bool> MonitorTask::illegal_parent_step() {
  const auto* parent = snapshot_.illegal_parent_process();
  if (!parent) co_return true;
  HV_INFO(kProcessMonitorLoopTarget, "illegal parent found", {"pid", parent->pid}, {"name", lossy(parent->name)},
          {"path", parent->exe ? lossy(*parent->exe) : std::string("unknown")});
  if (snapshot_.processes().force_kill(*parent)) {
    HV_INFO(kProcessMonitorLoopTarget, "killed illegal parent");
    co_return true;
  }
  HV_ERROR(kProcessMonitorLoopTarget, "failed to kill illegal parent");
  std::string text = "Failed to terminate illegal parent process";
  auto answer = co_await send_error(operation_, std::move(text));
  if (!answer && logging::enabled(logging::Level::Error, kProcessMonitorLoopTarget))
    logging::emit(logging::Level::Error, kProcessMonitorLoopTarget,
                  fmt::format("Failed to notify operation failure: {}", display(answer.error().current())), {},
                  __FILE__, __LINE__);
  co_return false;
}

asio::awaitable<bool> MonitorTask::on_started_process(const std::optional<StartedProcess>& started) {
  if (!started) {
    HV_ERROR(kProcessMonitorLoopTarget, "process spawn listener stopped");
    std::string text = "process spawn listener stopped";
    co_await report_error(operation_, std::move(text), kProcessMonitorLoopTarget);
    co_return false;
  }
  // A process without a known path is remembered by its bare name.
  auto key = started->path ? *started->path : platform::to_utf16(started->name);
  if (snapshot_.check_started_process(*started)) {
    // This check holds back the log line, not the kill: a program started three times is killed
    // three times and logged once.
    if (!reported().contains(key))
      HV_INFO(kProcessMonitorLoopTarget, "spawned process should be killed",
              {"spawned_process", process::debug_text(*started)});
    auto killed = process::handle::kill_process(static_cast<std::uint32_t>(started->pid));
    if (!killed)
      HV_ERROR(kProcessMonitorLoopTarget, "failed to kill spawned process", {"err", display(killed.error())});
  }
  reported().insert(std::move(key));
  co_return true;
}

// The refresh happens on each tick, the ending of processes only until Started has been delivered.
asio::awaitable<void> MonitorTask::on_tick() {
  HV_TRACE(kProcessMonitorLoopTarget, "refreshing snapshot...");
  snapshot_.refresh_snapshot();
  if (start_pending_) {
    HV_TRACE(kProcessMonitorLoopTarget, "running terminate_all...");
    auto terminated = co_await snapshot_.terminate_all();
    // Only this kind of failure carries the names of programs that the user must close by hand.
    // Other failures do not hold up the Started notice below.
    if (!terminated && terminated.error().kind() == WindowsError::Kind::ProcessesTerminateFailed) {
      const auto& remaining = terminated.error().text();
      HV_ERROR(kProcessMonitorLoopTarget, "failed to terminate all processes", {"remaining", remaining});
      lockdown_ipc::ActionRequiredKind kind{lockdown_ipc::ActionRequiredKind::ManualProcessKillingRequired{remaining}};
      auto answer = co_await send_action_required(operation_, std::move(kind));
      if (!answer)
        HV_ERROR(kProcessMonitorLoopTarget, "failed to notify operation failure",
                 {"err", display(answer.error().current())});
    }
    // Started even when the user must still end programs by hand.
    auto answer = co_await send_started(operation_);
    // When the notice fails, start_pending_ stays true, and the next tick repeats both
    // terminate_all and the notice.
    if (!answer)
      HV_ERROR(kProcessMonitorLoopTarget, "failed to notify operation started",
               {"err", display(answer.error().current())});
    else start_pending_ = false;
  }
  HV_DEBUG(kProcessMonitorLoopTarget, "iteration complete");
}

// An empty result means that the verification thread has ended, and the task does not go on
// without it. A check that failed for one process is an ordinary result and keeps the loop going.
asio::awaitable<bool> MonitorTask::on_result(const std::optional<VerificationResult>& result) {
  if (!result) {
    constexpr std::string_view kQuit = "verification thread quit unexpectedly, likely due to an error";
    HV_ERROR(kProcessMonitorLoopTarget, kQuit);
    std::string text(kQuit);
    co_await report_error(operation_, std::move(text), kProcessMonitorLoopTarget);
    co_return false;
  }
  // The error has to be ruled out first, because the branches below dereference the outcome.
  if (!result->outcome) {
    co_await on_check_error(*result, result->outcome.error());
  } else if (const auto* validated = std::get_if<signing::ValidatedProcess>(&*result->outcome)) {
    co_await on_validated(*result, *validated);
  } else {
    co_await on_verdict(*result, std::get<signing::SignatureVerdict>(*result->outcome));
  }
  co_return true;
}

asio::awaitable<void> MonitorTask::on_check_error(const VerificationResult& result, const WindowsError& error) {
  // The checks go on; the desktop program hears of each executable once.
  auto key = result.path ? lossy(*result.path) : fmt::format("pid {}", result.pid);
  // insert tells whether the key is new. A second failure for the same key is neither logged nor
  // reported.
  if (!check_errors_notified_.insert(key).second) co_return;
  HV_ERROR(kProcessMonitorLoopTarget, "process verification failed", {"err", display(error)}, {"pid", result.pid});
  auto text = fmt::format("process verification for {} failed: {}", result.pid, display(error));
  co_await report_error(operation_, std::move(text), kProcessMonitorLoopTarget);
}

asio::awaitable<void> MonitorTask::on_validated(const VerificationResult& result,
                                                const signing::ValidatedProcess& validated) {
  // A file without any signer passed the check only for want of a signature.
  if (validated.signer_certificates.empty()) {
    // Recast as "not signed", so that the whitelist and the hash list decide about it in
    // on_verdict.
    const auto unsigned_file = signing::SignatureVerdict::NotSigned(validated.path);
    co_await on_verdict(result, unsigned_file);
    co_return;
  }
  // An allowed signer ends the matter without a log line. Any other signer is logged once per
  // path; no notice is sent to the client.
  if (lockdown_ipc::fingerprint_allowed(validated, lists_.allowed_signers)) co_return;
  if (!reported().insert(validated.path).second) co_return;
  HV_ERROR(kProcessMonitorLoopTarget, "allowed process doesn't have an allowed signature", {"pid", result.pid},
           {"st", result.start_time}, {"path", lossy(validated.path)},
           {"signatures", signing::debug_text(validated.signer_certificates)});
}

// Sorts a failed verification by whitelist and kind: a whitelisted unsigned file is judged by its
// hash, a whitelisted file with another verdict is reported to the client, and a file off the
// whitelist is just noted in the log.
asio::awaitable<void> MonitorTask::on_verdict(const VerificationResult& result,
                                              const signing::SignatureVerdict& verdict) {
  using Kind = signing::SignatureVerdict::Kind;
  if (verdict.kind() == Kind::Inaccessible) co_return;
  const auto& path = verdict.path();
  const bool whitelisted = is_whitelisted(lists_.whitelist, path);
  if (whitelisted && verdict.kind() == Kind::NotSigned) {
    // insert yields true for a new path, hence the negation. The path is entered before the
    // outcome is known, so an allowed file is marked as well.
    const bool was_reported = !reported().insert(path).second;
    // Hashed again on each answer, so a file replaced under the same path is judged by its present
    // content.
    auto hash = lockdown_windows::fs::hash_file_sha256_hex(path);
    if (hash && lists_.allowed_unsigned_hashes.contains(*hash))
      HV_TRACE(kProcessMonitorLoopTarget, "allowed unsigned executable", {"pid", result.pid}, {"st", result.start_time},
               {"path", lossy(path)}, {"hash", *hash});
    else if (hash && !was_reported)
      HV_ERROR(kProcessMonitorLoopTarget, "whitelisted process doesn't have an allowed signature", {"pid", result.pid},
               {"path", lossy(path)}, {"hash", *hash});
    else if (!hash && !was_reported)
      HV_WARN(kProcessMonitorLoopTarget, "failed to hash file", {"pid", result.pid}, {"st", result.start_time},
              {"path", lossy(path)});
    co_return;
  }
  if (whitelisted) {
    // Invalid: notified once per path, not on every answer from the cache.
    if (!invalid_notified_.insert(path).second) co_return;
    HV_ERROR(kProcessMonitorLoopTarget, "process verification failed", {"err", signing::debug_text(verdict)},
             {"pid", result.pid});
    auto text = fmt::format("process verification for {} failed: {}", result.pid, signing::display(verdict));
    co_await report_error(operation_, std::move(text), kProcessMonitorLoopTarget);
    co_return;
  }
  if (!reported().insert(path).second) co_return;
  HV_INFO(kProcessMonitorLoopTarget, "allowing process despite failing verification", {"pid", result.pid},
          {"path", lossy(path)});
}

}  // namespace

// The inner block destroys the task, with its snapshot and lists, before finished is set. Whoever
// sees the flag can count on that state being gone. The task gets a copy of run, because the
// pointer is needed once more after the block.
asio::awaitable<void> process_monitor_loop(ApplicableOperation operation, MonitorLists lists, StopReceiver stop,
                                           ProcessMonitorSettings settings, std::shared_ptr<MonitorRun> run) {
  {
    MonitorTask task(std::move(operation), std::move(lists), std::move(settings), run);
    (void)co_await task.run(std::move(stop));
  }
  run->finished = true;
}

}  // namespace lockdown_core::handlers::windows
