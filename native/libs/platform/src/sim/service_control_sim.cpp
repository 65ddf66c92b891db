// The service control manager of the simulated machine, over the services
// table. Starting a service whose program is a program of this host hands it
// to a manager process of its own (service_manager.cpp), which runs it for
// real; its status is what it reports, and its controls go through the
// manager. A service of a seeded stand-in image becomes a new process row
// (child of services.exe, in session 0, as the service's account); stopping
// one answers STOP_PENDING and leaves it stopped, its own process ended.
// Either way the start arguments are recorded.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/sim/services_admin.hpp"
#include "platform/utf16.hpp"
#include "sim/command_line.hpp"
#include "sim/facilities.hpp"
#include "sim/host_paths.hpp"
#include "sim/machine_impl.hpp"
#include "sim/process_rows.hpp"
#include "sim/service_link.hpp"
#include "sim/unix_time.hpp"
#include "sim/wmi_events.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kServiceControlFacility = "services";
// Parent pid given to the process rows that start_service_process() adds.
constexpr Dword kServicesExePid = 736;
// The Win32 start type for a disabled service; start_service() turns such a service away before it
// looks at its state.
constexpr Dword kServiceDisabled = 4;

constexpr std::string_view kServiceControlSchema = R"sql(
CREATE TABLE IF NOT EXISTS service_starts (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, arguments TEXT NOT NULL,
  time_ms INTEGER NOT NULL);
)sql";

constexpr std::string_view kServiceControlTableNames[] = {"service_starts"};

// The start arguments as one command line after the service's own name
// (arguments may be empty texts).
std::u16string arguments_text(const std::vector<std::u16string>& arguments) {
  // The first word holds the place a program name has on a command line, so the text is never
  // empty: a start without arguments is stored as the one word "service". service_starts() splits
  // the text again and drops that word.
  std::vector<std::u16string> line{u"service"};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return join_command_line(line);
}

// A service without an account runs as LocalSystem. Names are compared exactly, case included, and
// an account other than these three yields no SID.
std::optional<std::string> account_sid(const std::optional<std::string>& start_name) {
  if (!start_name || *start_name == "LocalSystem") return "S-1-5-18";
  if (*start_name == "NT AUTHORITY\\LocalService") return "S-1-5-19";
  if (*start_name == "NT AUTHORITY\\NetworkService") return "S-1-5-20";
  return std::nullopt;
}

// The service's program as a new process of the machine.
Dword start_service_process(Db& db, const std::string& path_name, const std::optional<std::string>& start_name) {
  auto command = from_wtf8(path_name);
  auto words = split_command_line(command);
  // A path without any words, such as an empty one, is used whole as the image, so words[0] is
  // never read from an empty list.
  std::u16string image = words.empty() ? command : words[0];
  Dword pid = next_simulated_pid(db);
  std::int64_t start = filetime_now();
  // The new row goes to the end of the list: the highest list_order plus one, or 1 when the table
  // is empty. The command line keeps path_name as it was given, while image and file name come
  // from its first word.
  db.query(R"sql(
    INSERT INTO processes(pid, parent_pid, exe_name, image_path, command_line, session_id, user_sid,
                          start_time, list_order)
    VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, (SELECT COALESCE(MAX(list_order), 0) + 1 FROM processes)))sql")
      .args(pid, kServicesExePid, to_wtf8(file_name_of(image)), to_wtf8(image), path_name, account_sid(start_name),
            start)
      .run();
  // Posted after the insert, because the event is given only the pid and the row must already be
  // there under it.
  post_process_creation_event(db, pid);
  return pid;
}

// The service's process ends with it unless another service runs there (a
// shared host); real processes of this host are never touched.
void end_service_process(Db& db, std::int64_t pid) {
  // 0 stands for a service without a process, as start_service() stores it when there is no
  // program path.
  if (pid == 0) return;
  auto others = db.query("SELECT COUNT(*) FROM services WHERE process_id = ?1");
  others.args(pid).step();
  bool shared = others.integer(0) > 0;
  // The count is finished with before the table of processes is changed.
  others.reset();
  // With two services on pid 1200, stopping the first finds one other row and deletes nothing;
  // stopping the second finds none and removes the process row.
  if (!shared) db.query("DELETE FROM processes WHERE pid = ?1 AND real = 0").args(pid).run();
}

struct ServiceRow {
  Dword state = 0;
  Dword process_id = 0;
  Dword service_type = 0;
};

// Empty when the services table has no such name; callers turn that into
// kErrorServiceDoesNotExist.
std::optional<ServiceRow> service_row(Db& db, const std::string& name) {
  auto q = db.query("SELECT state, process_id, service_type FROM services WHERE name = ?1");
  if (!q.args(name).step()) return std::nullopt;
  return ServiceRow{static_cast<Dword>(q.integer(0)), static_cast<Dword>(q.integer(1)),
                    static_cast<Dword>(q.integer(2))};
}

// The table keeps no exit codes, check point or wait hint, so these keep their defaults. Stop is
// announced as accepted only while the service is running.
ServiceStatus status_of(const ServiceRow& row) {
  return ServiceStatus{.service_type = row.service_type,
                       .current_state = row.state,
                       .controls_accepted = row.state == kServiceRunning ? kServiceAcceptStop : 0};
}

// Each public method runs its work inside Machine::call under the facility, the function's name
// and its target. Opening a handle stores the requested access with it; the later calls check that
// stored access, not the open itself. For each service the methods choose between two sources: the
// status row of a hosted program if there is one, else the services table.
class SimServiceControl final : public ServiceControl {
 public:
  explicit SimServiceControl(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<Handle> open_sc_manager(Dword access) override {
    auto& m = machine_->impl();
    // The requested access is only recorded here; open_service() is where the connect right is
    // asked for.
    return m.call<Handle>(kServiceControlFacility, "OpenSCManagerW", "", fmt::format("access 0x{:x}", access),
                          [&](Db&) -> OsResult<Handle> { return Handle{m.handles.add(ScManagerObject{access})}; });
  }

  OsResult<Handle> open_service(Handle manager, std::u16string_view name, Dword access) override {
    auto& m = machine_->impl();
    auto text = from_utf16_lossy(name);
    return m.call<Handle>(kServiceControlFacility, "OpenServiceW", text, fmt::format("access 0x{:x}", access),
                          [&](Db& db) -> OsResult<Handle> {
                            // The checks go from handle to access to name, so a caller without the
                            // connect right is told of the denied access even when the service
                            // does not exist.
                            auto scm = m.handles.get<ScManagerObject>(manager.value);
                            if (!scm) return os_fail(kErrorInvalidHandle);
                            if (!(scm->access & kScManagerConnect)) return os_fail(kErrorAccessDenied);
                            auto q = db.query("SELECT name FROM services WHERE name = ?1");
                            if (!q.args(text).step()) return os_fail(kErrorServiceDoesNotExist);
                            // The handle keeps the name as the table spells it, not as the caller
                            // did. For a hosted service that spelling goes on into the socket path
                            // and the log file name.
                            return Handle{m.handles.add(ServiceObject{q.text(0), access})};
                          });
  }

  OsResult<void> start_service(Handle service, const std::vector<std::u16string>& arguments) override {
    auto& m = machine_->impl();
    // Looked up before the call so that the call can carry the service's name as its target. A bad
    // handle is still refused inside the body, so the failed attempt goes through call() as well.
    auto object = m.handles.get<ServiceObject>(service.value);
    std::string detail;
    // For the call's detail only. Joined with plain blanks, {"a b"} and {"a", "b"} look the same
    // here, which is why service_starts gets the text of arguments_text() instead.
    for (const auto& a : arguments) detail += (detail.empty() ? "" : " ") + from_utf16_lossy(a);
    return m.call<void>(kServiceControlFacility, "StartServiceW", object ? object->name : "invalid handle", detail,
                        [&](Db& db) -> OsResult<void> {
                          if (!object) return os_fail(kErrorInvalidHandle);
                          if (!(object->access & kServiceStart)) return os_fail(kErrorAccessDenied);
                          auto q =
                              db.query("SELECT state, start_type, path_name, start_name FROM services WHERE name = ?1");
                          if (!q.args(object->name).step()) return os_fail(kErrorServiceDoesNotExist);
                          auto state = q.integer(0), start_type = q.integer(1);
                          auto path = q.optional_text(2);
                          auto start_name = q.optional_text(3);
                          // All columns are copied out by now; the query is ended before the
                          // writes below.
                          q.reset();
                          // Comes before the state check, so a disabled service that is running
                          // answers disabled rather than already running.
                          if (start_type == kServiceDisabled) return os_fail(kErrorServiceDisabled);
                          // Only Stopped may start. The pending states and Paused count as already
                          // running too.
                          if (state != kServiceStopped) return os_fail(kErrorServiceAlreadyRunning);
                          // start_hosted() writes its own service_starts row and sets the services
                          // row through record_hosted_status(), so nothing below may run for a
                          // hosted program or the start would be recorded twice.
                          if (path && is_hosted_program(m.dir, *path)) return start_hosted(db, object->name, arguments);
                          // A service without a path still becomes Running, with pid 0;
                          // end_service_process() later does nothing for it.
                          Dword pid = path ? start_service_process(db, *path, start_name) : 0;
                          db.query("UPDATE services SET state = ?1, process_id = ?2 WHERE name = ?3")
                              .args(kServiceRunning, pid, object->name)
                              .run();
                          db.query("INSERT INTO service_starts(name, arguments, time_ms) VALUES (?1, ?2, ?3)")
                              .args(object->name, to_wtf8(arguments_text(arguments)), now_ms())
                              .run();
                          return {};
                        });
  }

  OsResult<ServiceStatusProcess> query_service_status_ex(Handle service) override {
    auto& m = machine_->impl();
    auto object = m.handles.get<ServiceObject>(service.value);
    return m.call<ServiceStatusProcess>(
        kServiceControlFacility, "QueryServiceStatusEx", object ? object->name : "invalid handle", "",
        [&](Db& db) -> OsResult<ServiceStatusProcess> {
          if (!object) return os_fail(kErrorInvalidHandle);
          if (!(object->access & kServiceQueryStatus)) return os_fail(kErrorAccessDenied);
          // A hosted status row takes precedence over the services table. It keeps the pid of the
          // last program after a stop, so the pid is replaced by 0 for a stopped service, as
          // record_hosted_status() does in the services table.
          if (auto hosted = hosted_status(db, object->name))
            return ServiceStatusProcess{
                .status = hosted->status,
                .process_id = hosted->status.current_state == kServiceStopped ? 0 : hosted->process_id};
          auto row = service_row(db, object->name);
          if (!row) return os_fail(kErrorServiceDoesNotExist);
          return ServiceStatusProcess{.status = status_of(*row), .process_id = row->process_id};
        });
  }

  OsResult<ServiceStatus> control_service(Handle service, Dword control) override {
    auto& m = machine_->impl();
    auto object = m.handles.get<ServiceObject>(service.value);
    std::optional<std::int64_t> hosted;  // the start the control goes to
    auto checked =
        m.call<ServiceStatus>(kServiceControlFacility, "ControlService", object ? object->name : "invalid handle",
                              fmt::format("control {}", control), [&](Db& db) -> OsResult<ServiceStatus> {
                                if (!object) return os_fail(kErrorInvalidHandle);
                                if (auto status = hosted_status(db, object->name)) {
                                  if (control == kServiceControlStop && !(object->access & kServiceStop))
                                    return os_fail(kErrorAccessDenied);
                                  if (status->status.current_state == kServiceStopped)
                                    return os_fail(kErrorServiceNotActive);
                                  // The instance picks the socket of exactly this start; a manager
                                  // still ending from an earlier start listens under another
                                  // number.
                                  hosted = status->instance;
                                  // Not the final answer: it only lets the call succeed, and
                                  // query_status() reads a newer one once the handler has run.
                                  return status->status;
                                }
                                auto row = service_row(db, object->name);
                                if (!row) return os_fail(kErrorServiceDoesNotExist);
                                if (control == kServiceControlInterrogate) return status_of(*row);
                                if (control != kServiceControlStop) return os_fail(kErrorInvalidServiceControl);
                                if (!(object->access & kServiceStop)) return os_fail(kErrorAccessDenied);
                                if (row->state == kServiceStopped) return os_fail(kErrorServiceNotActive);
                                // Running and Paused can be stopped; a service in a pending state
                                // refuses the control.
                                if (row->state != kServiceRunning && row->state != kServicePaused)
                                  return os_fail(kErrorServiceCannotAcceptCtrl);
                                // Clears the pid before end_service_process() counts the services
                                // that use it. In the other order this service would count itself
                                // and its process row would stay.
                                db.query("UPDATE services SET state = ?1, process_id = 0 WHERE name = ?2")
                                    .args(kServiceStopped, object->name)
                                    .run();
                                // The row was read before the update, so it still holds the old
                                // pid.
                                end_service_process(db, row->process_id);
                                // The caller is told StopPending with a wait hint of 2000 ms,
                                // while the table already says Stopped. A caller that polls as
                                // Win32 programs do therefore sees the stop completed at its next
                                // query.
                                auto answer = status_of(*row);
                                answer.current_state = kServiceStopPending;
                                answer.controls_accepted = 0;
                                answer.wait_hint = 2000;
                                return answer;
                              });
    if (!checked || !hosted || !object) return checked;
    const std::string name = object->name;
    const std::int64_t instance = *hosted;
    // Outside the machine's transaction: the service writes its status meanwhile.
    auto answer = send_service_control(m.dir, name, instance, control);
    // No answer at all, for example because the manager's socket is gone, is reported as a service
    // that is not active. An answer other than success is the error code to pass on as it is.
    if (!answer) return os_fail(kErrorServiceNotActive);
    if (*answer != kErrorSuccess) return os_fail(*answer);
    // The handler has usually reported a new state by now, so the status is read afresh instead of
    // returning the one from before the control.
    return query_status(name);
  }

  OsResult<void> close_service_handle(Handle handle) override {
    auto& m = machine_->impl();
    return m.call<void>(
        kServiceControlFacility, "CloseServiceHandle", fmt::format("handle {}", handle.value), "",
        [&](Db&) -> OsResult<void> {
          // A handle value may be of either kind, so both are tried and the first removal ends the
          // search. Closing changes no service: a running one goes on.
          if (m.handles.remove<ServiceObject>(handle.value) || m.handles.remove<ScManagerObject>(handle.value))
            return {};
          return os_fail(kErrorInvalidHandle);
        });
  }

 private:
  // The status row of a new instance and its manager; StartPending until its
  // program reports. The manager of an earlier start may still be ending.
  OsResult<void> start_hosted(Db& db, const std::string& name, const std::vector<std::u16string>& arguments) {
    auto& m = machine_->impl();
    // The caller has checked the services table, but put_service() can set that table to Stopped
    // without touching the status row. This second check keeps a live program from getting a
    // rival.
    auto current = hosted_status(db, name);
    if (current && current->status.current_state != kServiceStopped) return os_fail(kErrorServiceAlreadyRunning);
    HostedStatus pending;
    pending.status.service_type = kServiceWin32OwnProcess;
    pending.status.current_state = kServiceStartPending;
    // Must stay the last insert before last_insert_rowid() is read below. record_hosted_status()
    // inserts a report row of its own and would change that number.
    db.query("INSERT INTO service_starts(name, arguments, time_ms) VALUES (?1, ?2, ?3)")
        .args(name, to_wtf8(arguments_text(arguments)), now_ms())
        .run();
    // The start's row number: it never repeats, not even after a reset
    // emptied the status rows while a manager of before may still be ending.
    pending.instance = std::max<std::int64_t>(db.last_insert_rowid(), (current ? current->instance : 0) + 1);
    // Written before the manager is launched, and it also moves the services row to StartPending,
    // which makes a second start fail as already running.
    record_hosted_status(db, name, pending, "manager");
    return detach_service_manager(m.dir, name, pending.instance);
  }

  // Reads the status through admin(), which takes no function name, so the reread does not appear
  // as a further service call of the program.
  OsResult<ServiceStatus> query_status(const std::string& name) {
    return machine_->impl().admin<ServiceStatus>([&](Db& db) -> OsResult<ServiceStatus> {
      auto status = hosted_status(db, name);
      if (!status) return os_fail(kErrorServiceDoesNotExist);
      return status->status;
    });
  }

  std::shared_ptr<Machine> machine_;
};

}  // namespace

const FacilityTables kServiceStartTables{
    .facility = "service_starts",
    .create_sql = kServiceControlSchema,
    .tables = kServiceControlTableNames,
};

std::shared_ptr<ServiceControl> make_sim_service_control(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimServiceControl>(std::move(machine));
}

}  // namespace platform::sim

namespace platform::sim::admin {

// Inserts or replaces a service by name. An existing one keeps its list_order, which the update
// leaves out, so it stays at its place in the list. Only the services table is written; the status
// row of a hosted program stays as it is.
OsResult<void> put_service(Machine& machine, const ServiceRecord& s) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.query(R"sql(
      INSERT INTO services(name, display_name, path_name, start_name, state, process_id, start_type, list_order)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, (SELECT COALESCE(MAX(list_order), 0) + 1 FROM services))
      ON CONFLICT(name) DO UPDATE SET display_name = excluded.display_name, path_name = excluded.path_name,
        start_name = excluded.start_name, state = excluded.state, process_id = excluded.process_id,
        start_type = excluded.start_type)sql")
        .args(s.name, s.display_name, s.path_name, s.start_name, s.state, s.process_id, s.start_type)
        .run();
    return {};
  });
}

// Lists in list_order; the name decides between equal values, so the order is stable.
OsResult<std::vector<ServiceRecord>> services(Machine& machine) {
  using Out = std::vector<ServiceRecord>;
  return machine.impl().admin<Out>([&](Db& db) -> OsResult<Out> {
    Out out;
    auto q = db.query(R"sql(SELECT name, display_name, path_name, start_name, state, process_id, start_type
                            FROM services ORDER BY list_order, name)sql");
    while (q.step())
      out.push_back({q.text(0), q.text(1), q.optional_text(2), q.optional_text(3), static_cast<Dword>(q.integer(4)),
                     static_cast<Dword>(q.integer(5)), static_cast<Dword>(q.integer(6))});
    return out;
  });
}

// The inverse of arguments_text(), in the order of the starts. It sorts by id because two starts
// can share the same millisecond.
OsResult<std::vector<ServiceStart>> service_starts(Machine& machine) {
  using Out = std::vector<ServiceStart>;
  return machine.impl().admin<Out>([&](Db& db) -> OsResult<Out> {
    Out out;
    auto q = db.query("SELECT name, arguments FROM service_starts ORDER BY id");
    while (q.step()) {
      auto words = split_command_line(from_wtf8(q.text(1)));
      // Skips the placeholder word. begin() + 1 is valid because arguments_text() puts that word
      // into every stored text, so a start without arguments gives an empty list.
      out.push_back({q.text(0), std::vector<std::u16string>(words.begin() + 1, words.end())});
    }
    return out;
  });
}

}  // namespace platform::sim::admin
