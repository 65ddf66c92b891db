/*
 * Runs the service from process entry to its last status report. The dispatcher calls
 * service_entry, which blocks on service_main; that sets up logging, COM and the terminate handler
 * before run_service registers for controls and spawns the pipe-server task. Control handler,
 * waiting service main and task share one stop flag and one stop channel. Status goes from
 * StartPending through Running and StopPending to Stopped, and the task is joined before Stopped
 * is sent. A failed status report before that leads through stop_after_failure.
 */
#include "service.hpp"

#include <cstdio>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "base/co_try.hpp"
#include "ipc.hpp"
#include "lockdown_windows/com.hpp"
#include "lockdown_windows/power_events.hpp"
#include "logging.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/service_dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "settings.hpp"

namespace service {

namespace {

// Upper bound on how long a set flag can go unseen when no message arrives: set 1 s into a wait,
// it is noticed 4 s later.
constexpr auto kStopWait = std::chrono::seconds(5);

// COM for the calling thread, once.
void init_com_once() {
  thread_local bool done = false;
  if (done) return;
  // Set before the attempt, so a failed initialization is logged once and not retried on this
  // thread. The flag is per thread because COM is initialized per thread.
  done = true;
  try {
    (void)lockdown_windows::com::init_com(false);
  } catch (const lockdown_windows::com::ComAbandoned& e) {
    HV_ERROR(kServiceTarget, "failed to initialize COM", {"err", std::string(e.what())});
  }
}

void install_panic_hook() {
  std::set_terminate([] {
    std::string payload = "unknown payload";
    // A terminate without an active exception, or with one not derived from std::exception, keeps
    // the default payload.
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        payload = e.what();
      } catch (...) {
      }
    }
    service_panic_hook({payload, "terminate"});
    // A terminate handler must not return, so the process ends here once the record is written.
    std::abort();
  });
}

// Receives until a stop message, a lost sender or a set flag.
void wait_for_stop(StopChannel& channel, const StopFlag& stop_flag) {
  for (;;) {
    StopMessage message{};
    switch (channel.receive(kStopWait, message)) {
      case StopChannel::Received::Message:
        // PipeServerEnded returns without a record, since await_pipe_server logs the cause when it
        // joins the task.
        if (message == StopMessage::StopRequested)
          HV_INFO(kServiceTarget, "stop signal received, shutting down service");
        return;
      case StopChannel::Received::Disconnected:
        HV_ERROR(kServiceTarget, "stop signal sender was disconnected, shutting down service",
                 {"err", "receiving on a closed channel"});
        return;
      case StopChannel::Received::Timeout:
        if (stop_flag->load()) return;
        break;
    }
  }
}

// The pipe-server task with its panics seen by the hook.
asio::awaitable<base::Result<PipeServerEnd, PipeServerError>> guarded_pipe_server(optl::OptlState state,
                                                                                  StopFlag stop_flag,
                                                                                  std::filesystem::path folder,
                                                                                  StopChannel::Sender wake) {
  // The parameters are taken by value so that the coroutine frame owns them; the task runs on
  // after the spawning expression has ended.
  try {
    co_return co_await run_pipe_server(std::move(state), std::move(stop_flag), std::move(folder), wake);
  } catch (const std::exception& e) {
    service_panic_hook({e.what(), "pipe server task"});
    // Rethrown so that the join yields an error and await_pipe_server can report
    // PipeServerPanicked.
    throw;
  }
}

using PipeTask = runtime::JoinHandle<base::Result<PipeServerEnd, PipeServerError>>;

// How the pipe-server task ended, as the Stopped record tells it.
asio::awaitable<StopReason> await_pipe_server(PipeTask& task) {
  // Two layers of failure: the outer result fails when the task threw, the inner one when the pipe
  // server returned an error. Only when both hold a value does the server's own reason count.
  auto joined = co_await task.join();
  if (!joined) {
    HV_ERROR(kServiceTarget, "pipe server thread panicked", {"err", runtime::display(joined.error())});
    co_return StopReason::PipeServerPanicked;
  }
  if (!*joined) {
    HV_ERROR(kServiceTarget, fmt::format("pipe server thread returned error: {}", joined->error().debug_text()));
    co_return StopReason::CoreNotStarted;
  }
  co_return (*joined)->reason;
}

// After a failed status report: the task is stopped and Stopped is still
// sent, so that the manager never sees a service that ended while Running.
asio::awaitable<void> stop_after_failure(platform::Handle handle, const StopFlag& stop_flag, PipeTask* task) {
  // The flag must be set before the join: the task shares it, and a server not told to stop could
  // keep the join waiting. A null task means that none was spawned yet.
  stop_flag->store(true);
  if (task) (void)co_await task->join();
  if (auto stopped = report_status(handle, ServiceState::Stopped, StopReason::StatusReportFailed); !stopped)
    HV_ERROR(kServiceTarget, "failed to report the stop after a failed status report", {"err", stopped.error().text()});
}

asio::awaitable<ServiceResult> run_service(optl::OptlState state, const std::filesystem::path& data_folder) {
  auto channel = std::make_shared<StopChannel>();
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  // Allocated raw because the callback receives it as a plain void pointer. It is deleted only
  // when registration fails, as no control can arrive then.
  auto* context = new ControlContext{StopChannel::Sender(channel), stop_flag};
  auto registered = platform::service_dispatcher()->register_service_ctrl_handler_ex(kServiceNameUtf16,
                                                                                     &handle_service_control, context);
  if (!registered) {
    delete context;
    co_return std::unexpected(base::Report<ServiceControlError>({"RegisterServiceCtrlHandlerExW", registered.error()})
                                  .change_context(ServiceError::register_control_handler()));
  }
  // The registration owns the context until the process ends.
  const platform::Handle handle = *registered;
  lockdown_windows::power_management::set_service_status_handle(handle);

  if (auto sent = report_status(handle, ServiceState::StartPending); !sent) {
    co_await stop_after_failure(handle, stop_flag, nullptr);
    co_return std::unexpected(std::move(sent.error()));
  }
  // The task gets its own copy of the sender and the logging state is moved into it, while the
  // flag stays shared with the control handler.
  auto task = runtime::spawn(co_await asio::this_coro::executor,
                             guarded_pipe_server(std::move(state), stop_flag, data_folder, context->stop_sender));
  // Running is reported right after the spawn, without waiting for the pipe server to be ready. A
  // server that fails early therefore shows up as Stopped with its reason.
  if (auto sent = report_status(handle, ServiceState::Running); !sent) {
    co_await stop_after_failure(handle, stop_flag, &task);
    co_return std::unexpected(std::move(sent.error()));
  }
  HV_INFO(kServiceTarget, "service marked as running");

  // The wait blocks a thread of the blocking pool, not a runtime worker.
  co_await runtime::spawn_blocking([&] { wait_for_stop(*channel, stop_flag); });

  // Sent before the join, which can take a while, and also when the pipe server ended without a
  // stop request.
  if (auto sent = report_status(handle, ServiceState::StopPending); !sent) {
    co_await stop_after_failure(handle, stop_flag, &task);
    co_return std::unexpected(std::move(sent.error()));
  }
  HV_INFO(kServiceTarget, "waiting for pipe server thread to exit...");
  const StopReason reason = co_await await_pipe_server(task);
  // A failure here returns directly, because the task has already been joined and
  // stop_after_failure has nothing left to stop.
  HV_CO_TRY_VOID(report_status(handle, ServiceState::Stopped, reason));
  if (reason == StopReason::Requested) HV_INFO(kServiceTarget, "service exited gracefully");
  else HV_ERROR(kServiceTarget, "service stopped after a failure", {"code", static_cast<std::int64_t>(reason)});
  // A stop control that arrives later finds the receiver gone; its send returns false, which the
  // handler ignores.
  channel->close_receiver();
  co_return ServiceResult{};
}

}  // namespace

asio::awaitable<ServiceResult> service_main() {
  // Folder and logging come first because the later steps write log records. A failure in either
  // returns before the control handler is registered, so no status has been reported yet.
  auto data_folder = service_data_folder();
  if (!data_folder) co_return base::fail(ServiceError::optl(data_folder.error()));
  auto state = init_service_logging(*data_folder);
  if (!state) co_return base::fail(ServiceError::optl(state.error()));
  HV_INFO(kServiceTarget, "starting lockdown service...");
  init_com_once();
  install_panic_hook();
  co_return co_await run_service(std::move(*state), *data_folder);
}

void service_entry(platform::Dword, char16_t**) {
  auto runtime = runtime::Runtime::create();
  if (!runtime) {
    // Logging is set up inside service_main, so standard error is the only output at this point.
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  // Holds the dispatcher's thread until the service main has finished; the runtime is shut down
  // before an error is logged.
  auto result = (*runtime)->block_on(service_main());
  (*runtime)->shutdown();
  if (!result) {
    HV_ERROR(kServiceTarget, result.error().debug_text());
    // Before logging is set up nothing else would show the failure.
    if (result.error().current().kind == ServiceError::Kind::OptlError)
      std::fprintf(stderr, "%s\n", result.error().debug_text().c_str());
  }
}

platform::Dword handle_service_control(platform::Dword control, platform::Dword event_type, void* event_data,
                                       void* context) {
  auto* ctx = static_cast<ControlContext*>(context);
  switch (control) {
    case platform::kServiceControlStop:
      // Set before the message is sent, so that a receiver woken by it already finds the flag set.
      // If the send fails, the flag still ends the wait at the next timeout.
      ctx->stop_flag->store(true);
      HV_INFO(kServiceTarget, "service asked to stop");
      (void)ctx->stop_sender.send(StopMessage::StopRequested);
      return platform::kErrorSuccess;
    case platform::kServiceControlInterrogate: return platform::kErrorSuccess;
    case platform::kServiceControlPowerEvent: {
      // A setting change carries its POWERBROADCAST_SETTING record: a GUID, its
      // data length, then the data.
      std::span<const std::uint8_t> record;
      // Events without a record pass an empty span.
      if (event_data) {
        const auto* bytes = static_cast<const std::uint8_t*>(event_data);
        std::uint32_t length = 0;
        // The length sits after the 16-byte GUID and the data starts at byte 20, so a 4-byte
        // setting gives a 24-byte span. memcpy reads it without assuming alignment.
        std::memcpy(&length, bytes + 16, sizeof(length));
        record = std::span(bytes, 20 + static_cast<std::size_t>(length));
      }
      lockdown_windows::power_management::broadcast_power_event(event_type, record);
      return platform::kErrorSuccess;
    }
    default: return platform::kErrorCallNotImplemented;
  }
}

void service_panic_hook(const PanicInfo& panic) {
  // Only writes the record; ending the process or rethrowing is left to the caller.
  HV_ERROR(kServiceTarget, "windows service panicked", {"payload", panic.payload}, {"info", panic.info});
}

int service_program_main() {
  const std::vector<platform::ServiceTableEntry> table{{kServiceNameUtf16, &service_entry}};
  // Blocks until the service has stopped. Success covers the dispatcher alone: service_entry
  // returns nothing, so a service that failed still gives exit code 0 here.
  auto dispatched = platform::service_dispatcher()->start_service_ctrl_dispatcher(table);
  if (dispatched) return 0;
  const ServiceControlError error{"StartServiceCtrlDispatcherW", dispatched.error()};
  std::fprintf(stderr, "failed to start service: %s\n", display(error).c_str());
  std::fprintf(stderr, "Error: %s\n", platform::debug_text(dispatched.error()).c_str());
  return 1;
}

}  // namespace service
