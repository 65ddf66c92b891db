// hv-platform service: the registered services, their starts, and starting,
// stopping and querying one through the service control manager.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "args.hpp"
#include "platform/service_dispatcher.hpp"
#include "platform/sim/services_admin.hpp"
#include "platform/utf16.hpp"

namespace hv_platform {

namespace {

namespace admin = platform::sim::admin;
using platform::Dword;

// Indexed by the Windows service state numbers, which run from 1 (stopped) to 7 (paused), so the
// order must not change. Slot 0 is no state and only fills the gap.
constexpr const char* kStates[] = {"?",       "stopped",          "start pending", "stop pending",
                                   "running", "continue pending", "pause pending", "paused"};
constexpr const char* kUsageText =
    "service list|starts|create NAME --binary PATH|start NAME [ARG...]|stop NAME|query NAME";

// The bound matches the eight entries of kStates: state 4 gives "running", while 8 or more gives
// "?" instead of reading past the table.
const char* state_name(Dword state) { return state < 8 ? kStates[state] : "?"; }

// The common format for a status, used after a start or a stop and for both parts of a query.
std::string status_text(const platform::ServiceStatus& s) {
  return fmt::format("{}  type 0x{:x}  accepts 0x{:x}  exit {} (service-specific {})  checkpoint {}  wait {} ms",
                     state_name(s.current_state), s.service_type, s.controls_accepted, s.win32_exit_code,
                     s.service_specific_exit_code, s.check_point, s.wait_hint);
}

// A service opened through the service control manager, closed when it goes.
class OpenService {
 public:
  // Does not throw on a failed open: the error is kept, and callers must check error() before
  // using handle(). The requested access has to cover every later call on the handle.
  OpenService(platform::sim::Machine& machine, const std::string& name, Dword access)
      : control_(machine.backends().service_control) {
    auto manager = control_->open_sc_manager(platform::kScManagerConnect);
    if (!manager) {
      // Returning here leaves both handles at zero, which the destructor takes as nothing to
      // close.
      error_ = manager.error();
      return;
    }
    manager_ = *manager;
    auto service = control_->open_service(manager_, platform::to_utf16(name), access);
    // The manager handle is already stored at this point, so the destructor still closes it when
    // only the service failed to open.
    if (!service) error_ = service.error();
    else service_ = *service;
  }
  // Closes the service before the manager it was opened through, and skips a handle that was never
  // obtained.
  ~OpenService() {
    if (service_.value) (void)control_->close_service_handle(service_);
    if (manager_.value) (void)control_->close_service_handle(manager_);
  }
  const std::optional<platform::OsError>& error() const { return error_; }
  platform::ServiceControl& control() { return *control_; }
  platform::Handle handle() const { return service_; }

  // Waits until `done` holds for the state, or the time is up.
  template <class Done>
  platform::OsResult<platform::ServiceStatusProcess> wait_until(Done done, std::chrono::milliseconds timeout) {
    // A steady clock keeps the wait at its length even if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto status = control_->query_service_status_ex(service_);
      // The status is queried before the deadline is checked, so there is at least one query even
      // with a timeout of zero. Running out of time is not an error here: the last status comes
      // back, and the caller must look at its state to tell the two apart.
      if (!status || done(status->status.current_state) || std::chrono::steady_clock::now() > deadline) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::shared_ptr<platform::ServiceControl> control_;
  platform::Handle manager_{};
  platform::Handle service_{};
  std::optional<platform::OsError> error_;
};

// 30 s unless --timeout says otherwise; nothing when it is not a number of
// seconds up to the longest wait.
std::optional<std::chrono::milliseconds> timeout_of(const Args& args) {
  // An absent option and a refused one differ in the result: 30 seconds against nothing, which
  // callers answer with bad_timeout().
  auto text = args.option("timeout");
  if (!text) return std::chrono::seconds(30);
  return parse_duration(*text, std::chrono::seconds(1));
}

int bad_timeout() {
  return usage_error(fmt::format("--timeout takes seconds, at most {}", std::chrono::seconds(kLongestWait).count()));
}

// Reports the Windows request timeout error in the same form as other errors and returns the
// failure code for the caller to pass on.
int timed_out() {
  fmt::print(stderr, "error: {}\n",
             platform::display(platform::OsError(platform::hresult_from_win32(platform::kErrorServiceRequestTimeout))));
  return kExitFailed;
}

// Starts a service, waits for it to leave StartPending, prints where it ended up and turns that
// state into the exit code.
int start(platform::sim::Machine& machine, const Args& args) {
  // The timeout is checked before the service is opened, so a bad --timeout starts nothing.
  auto timeout = timeout_of(args);
  if (!timeout) return bad_timeout();
  OpenService service(machine, args.words[1], platform::kServiceStart | platform::kServiceQueryStatus);
  if (const auto& error = service.error()) return fail_with(*error);
  std::vector<std::u16string> arguments;
  // Words 0 and 1 are the verb and the service name; for "start NAME a b" the service receives a
  // and b.
  for (std::size_t i = 2; i < args.words.size(); ++i) arguments.push_back(platform::to_utf16(args.words[i]));
  if (auto started = service.control().start_service(service.handle(), arguments); !started)
    return fail_with(started.error());
  // Waits for any state other than StartPending, not just for Running, so a service that stops
  // during its start ends the wait at once instead of using up the timeout.
  auto status = service.wait_until([](Dword state) { return state != platform::kServiceStartPending; }, *timeout);
  if (!status) return fail_with(status.error());
  fmt::print("{}: {}  pid {}\n", args.words[1], status_text(status->status), status->process_id);
  // The wait can end in StartPending only because the time ran out. Any other state that is not
  // Running is a plain failure, with the printed status as its explanation.
  if (status->status.current_state == platform::kServiceStartPending) return timed_out();
  return status->status.current_state == platform::kServiceRunning ? kExitOk : kExitFailed;
}

// STOP, then the wait for Stopped; a service that stays StopPending is 1053.
int stop(platform::sim::Machine& machine, const Args& args) {
  auto timeout = timeout_of(args);
  if (!timeout) return bad_timeout();
  OpenService service(machine, args.words[1], platform::kServiceStop | platform::kServiceQueryStatus);
  if (const auto& error = service.error()) return fail_with(*error);
  auto answered = service.control().control_service(service.handle(), platform::kServiceControlStop);
  if (!answered) return fail_with(answered.error());
  // Here only Stopped ends the wait, since the service may still report Running or StopPending
  // after it has accepted the control.
  auto status = service.wait_until([](Dword state) { return state == platform::kServiceStopped; }, *timeout);
  if (!status) return fail_with(status.error());
  fmt::print("{}: {}\n", args.words[1], status_text(status->status));
  return status->status.current_state == platform::kServiceStopped ? kExitOk : timed_out();
}

// Prints the status the service control manager gives, then the single reports recorded by the
// simulation, each with its origin and process. The first line is already out if reading the
// reports fails.
int query(platform::sim::Machine& machine, const Args& args) {
  OpenService service(machine, args.words[1], platform::kServiceQueryStatus);
  if (const auto& error = service.error()) return fail_with(*error);
  auto status = service.control().query_service_status_ex(service.handle());
  if (!status) return fail_with(status.error());
  fmt::print("{}: {}  pid {}\n", args.words[1], status_text(status->status), status->process_id);
  auto reports = admin::service_status_reports(machine, args.words[1]);
  if (!reports) return fail_with(reports.error());
  for (const auto& r : *reports) fmt::print("  {:<8} pid {:<8} {}\n", r.origin, r.process_id, status_text(r.status));
  return kExitOk;
}

// Writes the service record straight into the simulation, without opening the service control
// manager. Only --binary is required; the display name falls back to the service name and the
// account to LocalSystem.
int create(platform::sim::Machine& machine, const Args& args) {
  auto binary = args.option("binary");
  if (!binary) return usage_error("service create NAME --binary PATH [--account NAME] [--display TEXT]");
  admin::ServiceRecord record;
  record.name = args.words[1];
  record.display_name = args.option("display").value_or(args.words[1]);
  record.path_name = *binary;
  record.start_name = args.option("account").value_or("LocalSystem");
  if (auto put = admin::put_service(machine, record); !put) return fail_with(put.error());
  fmt::print("{}: created\n", record.name);
  return kExitOk;
}

}  // namespace

// Picks the action by the verb together with the number of words, so a known verb with too many or
// too few words ends at the usage text.
int service_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() == 1 && w[0] == "list") {
    auto services = admin::services(machine);
    if (!services) return fail_with(services.error());
    for (const auto& s : *services)
      fmt::print("{:<20}  {:<16}  {:>7}  {}\n", s.name, state_name(s.state), s.process_id, s.path_name.value_or("-"));
    return kExitOk;
  }
  if (w.size() == 1 && w[0] == "starts") {
    auto starts = admin::service_starts(machine);
    if (!starts) return fail_with(starts.error());
    for (const auto& s : *starts) {
      std::string arguments;
      // Each argument brings its own leading space, so a start without arguments prints just the
      // name.
      for (const auto& a : s.arguments) arguments += " " + platform::from_utf16_lossy(a);
      fmt::print("{}{}\n", s.name, arguments);
    }
    return kExitOk;
  }
  // The one verb here with an open number of words, because everything after the name is passed to
  // the service.
  if (w.size() >= 2 && w[0] == "start") return start(machine, args);
  if (w.size() == 2 && w[0] == "stop") return stop(machine, args);
  if (w.size() == 2 && w[0] == "query") return query(machine, args);
  if (w.size() == 2 && w[0] == "create") return create(machine, args);
  // Run by StartServiceW in a process of its own, never by hand.
  if (w.size() == 3 && w[0] == "manager")
    return admin::run_service_manager(machine, w[1], std::strtoll(w[2].c_str(), nullptr, 10));
  return usage_error(kUsageText);
}

}  // namespace hv_platform
