// The process facility on the simulated machine. Processes are rows of the
// machine; start times are FILETIME values (100 ns since 1601-01-01 UTC).
// Rows marked real are processes of this host (the project's programs) and
// disappear when the host process has ended.
#include <unistd.h>

#include <fmt/format.h>

#include "platform/host_process_ids.hpp"
#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/process_rows.hpp"
#include "sim/real_processes.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kProcessesFacility = "processes";

// protected: 0 opens freely, 1 only for limited queries, 2 not at all.
constexpr std::string_view kProcessesSchema = R"sql(
CREATE TABLE IF NOT EXISTS processes (
  pid INTEGER PRIMARY KEY, parent_pid INTEGER NOT NULL, exe_name TEXT NOT NULL,
  image_path TEXT, command_line TEXT, session_id INTEGER NOT NULL, user_sid TEXT,
  start_time INTEGER NOT NULL, elevated INTEGER NOT NULL DEFAULT 0,
  protected INTEGER NOT NULL DEFAULT 0, threads INTEGER NOT NULL DEFAULT 1,
  real INTEGER NOT NULL DEFAULT 0, list_order INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS process_details (
  pid INTEGER PRIMARY KEY, start_time INTEGER NOT NULL, working_dir TEXT, environment BLOB);
)sql";

// process_details: what a process was started with (its working folder and
// its environment block, UTF-16LE); it belongs to the process with the same
// pid and start time.
constexpr std::string_view kProcessesTableNames[] = {"processes", "process_details"};

// The rights a process of protection level 1 gives out; a request with any other bit is refused
// whole.
constexpr Dword kLimitedRights = kProcessQueryLimitedInformation | kSynchronize;

// open_process hands out a handle that remembers pid, start time and granted rights, and no copy
// of the row. The later calls on a handle go through call_on, which looks the row up again each
// time, so a handle notices that its process has ended.
class SimProcesses final : public Processes {
 public:
  explicit SimProcesses(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  Dword current_process_id() override { return own_process_id(); }
  // Windows uses the same value, -1, for this pseudo-handle and for INVALID_HANDLE_VALUE. call_on
  // takes it to mean the calling process.
  Handle current_process() override { return kInvalidHandle; }

  OsResult<std::vector<ProcessEntry>> snapshot_processes() override {
    using Out = std::vector<ProcessEntry>;
    return machine_->impl().call<Out>(
        kProcessesFacility, "CreateToolhelp32Snapshot", "", "", [](Db& db) -> OsResult<Out> {
          // Ended host processes have to go before the query, or the snapshot would still list
          // them. Protected processes are listed like the others.
          drop_ended_real_processes(db);
          Out out;
          auto q = db.query("SELECT pid, parent_pid, threads, exe_name FROM processes ORDER BY list_order, pid");
          while (q.step())
            out.push_back({static_cast<Dword>(q.integer(0)), static_cast<Dword>(q.integer(1)),
                           static_cast<Dword>(q.integer(2)), from_wtf8(q.text(3))});
          return out;
        });
  }

  // Works by pid without a handle, so protection plays no part.
  OsResult<Dword> process_id_to_session_id(Dword process_id) override {
    return machine_->impl().call<Dword>(kProcessesFacility, "ProcessIdToSessionId", fmt::format("{}", process_id), "",
                                        [&](Db& db) -> OsResult<Dword> {
                                          auto row = live_process(db, process_id);
                                          if (!row) return os_fail(kErrorInvalidParameter);
                                          return row->session_id;
                                        });
  }

  OsResult<Handle> open_process(Dword access, bool /*inherit_handle*/, Dword process_id) override {
    auto& m = machine_->impl();
    return m.call<Handle>(kProcessesFacility, "OpenProcess", fmt::format("{}", process_id),
                          fmt::format("access 0x{:x}", access), [&](Db& db) -> OsResult<Handle> {
                            // The table may well hold a row for pid 0, the idle process, so it has
                            // to be refused before the lookup.
                            if (process_id == 0) return os_fail(kErrorInvalidParameter);
                            auto row = live_process(db, process_id);
                            if (!row) return os_fail(kErrorInvalidParameter);
                            // Level 2 refuses any access. Level 1 allows query-limited and
                            // synchronize: asking for query-limited alone succeeds, while adding
                            // terminate to it fails the whole request.
                            if (row->protection >= 2 || (row->protection == 1 && (access & ~kLimitedRights) != 0))
                              return os_fail(kErrorAccessDenied);
      // Full query rights include the limited ones.
                            Dword granted = access;
                            if (granted & kProcessQueryInformation) granted |= kProcessQueryLimitedInformation;
                            // The start time goes into the handle so that call_on can tell this
                            // process from a later one with the same pid.
                            return Handle{m.handles.add(ProcessObject{process_id, row->start_time, granted})};
                          });
  }

  // A real process is killed on the host first, and its row goes only when that worked; otherwise
  // the row stays and the call answers access denied. The exit code appears in the call's detail
  // and is not stored.
  OsResult<void> terminate_process(Handle process, Dword exit_code) override {
    return call_on<void>("TerminateProcess", process, fmt::format("exit code {}", exit_code), kProcessTerminate,
                         [&](Db& db, const ProcessRow& row) -> OsResult<void> {
                           if (row.real && !kill_real_process(row.pid)) return os_fail(kErrorAccessDenied);
                           db.query("DELETE FROM processes WHERE pid = ?1").args(row.pid).run();
                           return {};
                         });
  }

  // size goes in as the buffer's capacity in characters, the NUL included, and comes out as the
  // length without it. For "C:\Windows\explorer.exe" (23 characters) it must be at least 24 and is
  // set to 23. On failure neither buffer nor size is written.
  OsResult<void> query_full_process_image_name(Handle process, Dword flags, char16_t* buffer, Dword* size) override {
    return call_on<void>("QueryFullProcessImageNameW", process, fmt::format("flags {}", flags),
                         kProcessQueryLimitedInformation, [&](Db&, const ProcessRow& row) -> OsResult<void> {
                           if (!size || !buffer || flags > kProcessNameNative) return os_fail(kErrorInvalidParameter);
                           // Core processes such as Registry have a row but no image path.
                           if (!row.image_path) return os_fail(kErrorGenFailure);
                           std::u16string path = *row.image_path;
                           // The native form puts a device name in place of the drive:
                           // "C:\Windows\explorer.exe" becomes
                           // "\Device\HarddiskVolume3\Windows\explorer.exe". That is longer, so
                           // the size check has to come after it. A path without a drive letter
                           // stays as it is.
                           if (flags == kProcessNameNative && path.size() >= 2 && path[1] == u':')
                             path = u"\\Device\\HarddiskVolume3" + path.substr(2);
                           if (path.size() + 1 > *size) return os_fail(kErrorInsufficientBuffer);
                           std::copy(path.begin(), path.end(), buffer);
                           buffer[path.size()] = u'\0';
                           *size = static_cast<Dword>(path.size());
                           return {};
                         });
  }

  OsResult<ProcessTimes> get_process_times(Handle process) override {
    return call_on<ProcessTimes>("GetProcessTimes", process, "", kProcessQueryLimitedInformation,
                                 [&](Db&, const ProcessRow& row) -> OsResult<ProcessTimes> {
                                   // The row holds only a start time, so creation is the only time
                                   // filled in, as the unconverted FILETIME.
                                   return ProcessTimes{.creation = static_cast<Qword>(row.start_time)};
                                 });
  }

 private:
  // A call on an open process handle that needs `rights`; the process must
  // still be the one that was opened. The pseudo-handle is this process.
  template <class T, class Body>
  OsResult<T> call_on(std::string_view operation, Handle process, const std::string& detail, Dword rights,
                      Body&& body) {
    auto& m = machine_->impl();
    // Looked up before the call so that the subject can name the pid. A bad handle is refused only
    // inside the call, so that the failed use goes through the machine like any other.
    auto object = m.handles.get<ProcessObject>(process.value);
    bool self = process == kInvalidHandle;
    std::string subject = self ? "current process" : object ? fmt::format("{}", object->pid) : "invalid handle";
    return m.call<T>(kProcessesFacility, operation, subject, detail, [&](Db& db) -> OsResult<T> {
      // The pseudo-handle needs no rights check, but this process must have a row of its own in
      // the table; without one the answer is ERROR_INVALID_HANDLE.
      if (self) {
        auto row = live_process(db, own_process_id());
        if (!row) return os_fail(kErrorInvalidHandle);
        return body(db, *row);
      }
      if (!object) return os_fail(kErrorInvalidHandle);
      // Every bit of rights must have been granted at opening; having some of them is not enough.
      if ((object->access & rights) != rights) return os_fail(kErrorAccessDenied);
      auto row = live_process(db, object->pid);
      // An ended process answers access denied, as Windows does.
      if (!row || row->start_time != object->start_time) return os_fail(kErrorAccessDenied);
      return body(db, *row);
    });
  }

  std::shared_ptr<Machine> machine_;
};

}  // namespace

// Defined in processes_seed.cpp and declared in no header shown to both, so the two signatures
// must be kept the same by hand.
void seed_windows11_processes(Db& db, const std::filesystem::path&);

const FacilityTables kProcessesTables{
    .facility = "processes",
    .create_sql = kProcessesSchema,
    .tables = kProcessesTableNames,
    .seed = seed_windows11_processes,
};

std::shared_ptr<Processes> make_sim_processes(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimProcesses>(std::move(machine));
}

}  // namespace platform::sim
