// The service side of the simulated service control manager. The dispatcher
// of a program that the manager started (service-manager.cpp) connects to the
// manager's socket named in its environment, runs the service's main on a
// thread of its own and answers the controls the manager sends with the
// registered handler, on the dispatcher's thread. Status reports are calls of
// the machine, so they are journaled and can be made to fail.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/host_process_ids.hpp"
#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/service_link.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kServiceDispatcherFacility = "services";
// A fixed value is enough because a process runs one service at a time. It is not entered in the
// machine's handle table; set_service_status() compares against it directly.
constexpr std::uint64_t kStatusHandle = 0x5C5C0001;
// How long the dispatcher waits for the manager's start line after its hello before it gives up
// connecting.
constexpr std::chrono::seconds kStartWait{30};

// The one running service of this process (own-process services only).
struct Registration {
  std::mutex mutex;
  std::string name;
  // Null until the service registers. Until then controls are refused and status reports count as
  // having an invalid handle.
  HandlerFunctionEx handler = nullptr;
  void* context = nullptr;
  // True from just before the service's thread starts until after it is joined; a handler can be
  // registered only in between.
  bool dispatching = false;
};

// One object for the whole process, made at first use, so all dispatcher objects see the same
// registration.
Registration& registration() {
  static Registration r;
  return r;
}

// Ignores case for ASCII letters only ('A' is 65, plus 32 gives 97, 'a'). Other bytes, such as
// those of accented letters in UTF-8, must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The service's main with its name and start arguments, as NUL-terminated
// texts that live until it returns.
void run_service_main(ServiceMainFunction main, std::vector<std::u16string> arguments) {
  std::vector<char16_t*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  main(static_cast<Dword>(arguments.size()), argv.data());
}

// One control from the manager, answered by the handler.
Dword dispatch_control(const std::vector<std::string>& words) {
  if (words.size() < 4) return kErrorInvalidParameter;
  Dword control = static_cast<Dword>(std::strtoul(words[1].c_str(), nullptr, 10));
  Dword event_type = static_cast<Dword>(std::strtoul(words[2].c_str(), nullptr, 10));
  // Owns the decoded bytes during the handler's call; the pointer handed over is not valid after
  // it. Text that is not valid hex gives a null pointer, as "-" does.
  std::optional<std::string> data;
  if (words[3] != "-") data = hex_decode(words[3]);
  // Copied under the lock but called outside it. A handler normally reports its status, and
  // set_service_status() takes the same mutex, which is not recursive, so calling it with the lock
  // held would deadlock.
  HandlerFunctionEx handler;
  void* context;
  {
    auto& r = registration();
    std::lock_guard lock(r.mutex);
    handler = r.handler;
    context = r.context;
  }
  // A control can arrive after the service's thread has started but before main has registered its
  // handler.
  if (!handler) return kErrorServiceCannotAcceptCtrl;
  return handler(control, event_type, data ? data->data() : nullptr, context);
}

class SimServiceDispatcher final : public ServiceDispatcher {
 public:
  explicit SimServiceDispatcher(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  // Blocks until the service's main has returned. The handshake is "hello <pid>" to the manager,
  // answered by "start <name>" and the arguments in hex.
  OsResult<void> start_service_ctrl_dispatcher(const std::vector<ServiceTableEntry>& table) override {
    std::string names;
    for (const auto& e : table) names += (names.empty() ? "" : " ") + from_utf16_lossy(e.name);
    // Link and start line are kept outside the lambda because only the handshake belongs to the
    // call. The service runs after it, since it makes machine calls of its own while the
    // dispatcher is still busy.
    std::optional<LineSocket> link;
    std::vector<std::string> start;
    auto connected = machine_->impl().call<void>(kServiceDispatcherFacility, "StartServiceCtrlDispatcherW", names, "",
                                                 [&](Db&) -> OsResult<void> {
                                                   // NOLINTNEXTLINE(concurrency-mt-unsafe): set before the start
                                                   const char* socket = std::getenv(kServiceControlVariable);
                                                   // Without the variable the program was not started
                                                   // by a manager, for instance when it is run by hand,
                                                   // and gets the error Win32 gives in that case.
                                                   if (table.empty() || !socket || !*socket)
                                                     return os_fail(kErrorFailedServiceControllerConnect);
                                                   link = LineSocket::connect(socket);
                                                   if (!link || !link->write_line(fmt::format("hello {}", ::getpid())))
                                                     return os_fail(kErrorFailedServiceControllerConnect);
                                                   std::string line;
                                                   if (link->read_line(line, kStartWait) != LineSocket::Read::Line)
                                                     return os_fail(kErrorFailedServiceControllerConnect);
                                                   start = split_words(line);
                                                   // The name is required; arguments may follow.
                                                   if (start.size() < 2 || start[0] != "start")
                                                     return os_fail(kErrorFailedServiceControllerConnect);
                                                   return {};
                                                 });
    if (!connected) return connected;
    if (!link) return os_fail(kErrorFailedServiceControllerConnect);
    return dispatch(table, *link, start);
  }

  OsResult<Handle> register_service_ctrl_handler_ex(std::u16string_view name, HandlerFunctionEx handler,
                                                    void* context) override {
    auto text = from_utf16_lossy(name);
    return machine_->impl().call<Handle>(kServiceDispatcherFacility, "RegisterServiceCtrlHandlerExW", text, "",
                                         [&](Db&) -> OsResult<Handle> {
                                           auto& r = registration();
                                           std::lock_guard lock(r.mutex);
                                           // The order of these checks decides the error: first
                                           // that a dispatcher runs, then the name, then the
                                           // handler. Registering again simply replaces handler
                                           // and context.
                                           if (!r.dispatching) return os_fail(kErrorFailedServiceControllerConnect);
                                           if (!same_name(r.name, text)) return os_fail(kErrorServiceNotInExe);
                                           if (!handler) return os_fail(kErrorInvalidParameter);
                                           r.handler = handler;
                                           r.context = context;
                                           return Handle{kStatusHandle};
                                         });
  }

  OsResult<void> set_service_status(Handle status_handle, const ServiceStatus& status) override {
    // An empty name marks an invalid handle for the rest of the method. The name is copied and the
    // mutex released before the machine call: registering takes the mutex inside a call, and
    // holding it around one here would reverse that order.
    std::string name;
    {
      auto& r = registration();
      std::lock_guard lock(r.mutex);
      if (r.handler && status_handle.value == kStatusHandle) name = r.name;
    }
    auto detail = fmt::format("state {} accepted 0x{:x} exit {}/{} checkpoint {} wait {}", status.current_state,
                              status.controls_accepted, status.win32_exit_code, status.service_specific_exit_code,
                              status.check_point, status.wait_hint);
    return machine_->impl().call<void>(
        kServiceDispatcherFacility, "SetServiceStatus", name.empty() ? "invalid handle" : name, detail,
        [&](Db& db) -> OsResult<void> {
          if (name.empty()) return os_fail(kErrorInvalidHandle);
          // The Win32 states are consecutive numbers from Stopped (1) to Paused (7), so a range
          // check covers them.
          if (status.current_state < kServiceStopped || status.current_state > kServicePaused)
            return os_fail(kErrorInvalidData);
          // A row with pid 0 is open to the first program that reports, which claims it by writing
          // its own pid. If the row holds 4100, a report from 4000 changes nothing and still
          // returns success.
          auto previous = hosted_status(db, name);
          // The program of an earlier start reports over a later start's row no more.
          if (previous && previous->process_id != 0 && previous->process_id != own_process_id()) return {};
          // record_hosted_status() replaces every column, so the manager's pid and the instance
          // must be carried over. Dropping the instance would send later controls to the wrong
          // socket.
          HostedStatus next{status, own_process_id(), previous ? previous->manager_pid : 0,
                            previous ? previous->instance : 0};
          record_hosted_status(db, name, next, "service");
          return {};
        });
  }

 private:
  OsResult<void> dispatch(const std::vector<ServiceTableEntry>& table, LineSocket& link,
                          const std::vector<std::string>& start) {
    // A start name that matches no entry runs the first one. The table is known not to be empty,
    // because the handshake fails for an empty one.
    const ServiceTableEntry* entry = &table.front();
    for (const auto& e : table)
      if (same_name(from_utf16_lossy(e.name), start[1])) entry = &e;
    if (!entry->main) return os_fail(kErrorInvalidParameter);
    // The first argument is the table entry's own spelling of the name, not the manager's.
    std::vector<std::u16string> arguments{entry->name};
    // Starts at 2, after "start" and the name. "start demo 6869" gives the one argument "hi". A
    // word that cannot be decoded becomes an empty text, so the arguments after it keep their
    // positions.
    for (std::size_t i = 2; i < start.size(); ++i) arguments.push_back(from_wtf8(hex_decode(start[i]).value_or("")));
    {
      auto& r = registration();
      std::lock_guard lock(r.mutex);
      // Set before the thread starts, because a service's main usually registers its handler
      // first, and that fails unless name and flag are in place.
      r.name = from_utf16_lossy(entry->name);
      r.dispatching = true;
    }
    std::atomic<bool> ended{false};
    // Function and arguments are copied into the thread, while ended is shared by reference. That
    // holds because this method joins the thread before it returns.
    std::thread service([&, main = entry->main, arguments]() mutable {
      run_service_main(main, std::move(arguments));
      ended = true;
    });
    // Controls are answered here until the service's main has returned.
    while (!ended) {
      std::string line;
      // The short timeout lets the loop notice within about 20 ms that main has returned, even if
      // no control ever comes.
      auto read = link.open() ? link.read_line(line, std::chrono::milliseconds(20)) : LineSocket::Read::Closed;
      // Losing the manager does not end the service. The loop then only waits for main, and the
      // sleep keeps it from spinning.
      if (read == LineSocket::Read::Closed) {
        link.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (read != LineSocket::Read::Line) continue;
      auto words = split_words(line);
      // Other lines are skipped without a reply; each control gets exactly one "result" line, such
      // as "result 0".
      if (words.empty() || words[0] != "control") continue;
      Dword result = dispatch_control(words);
      if (!link.write_line(fmt::format("result {}", result))) link.close();
    }
    // Joined before the registration is cleared, so main can still report Stopped as its last act.
    // Afterwards the old status handle is invalid and a later dispatcher run starts from an empty
    // registration.
    service.join();
    auto& r = registration();
    std::lock_guard lock(r.mutex);
    r.name.clear();
    r.handler = nullptr;
    r.context = nullptr;
    r.dispatching = false;
    return {};
  }

  std::shared_ptr<Machine> machine_;
};

}  // namespace

std::shared_ptr<ServiceDispatcher> make_sim_service_dispatcher(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimServiceDispatcher>(std::move(machine));
}

}  // namespace platform::sim
