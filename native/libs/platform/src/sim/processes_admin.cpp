/*
 * Puts processes into the simulated machine's table and reads them back by way of the machine's
 * admin entry, not through the facility calls. put_process and start_process both write through
 * put_row, which stores the main row and then its details. register_real_process gathers the facts
 * of a host process and the console session, then hands a finished record to put_process. Only
 * start_process fills in a missing pid or start time and posts a creation event. Details count for
 * a process only while pid and start time both match, so the two rows must be written with the
 * same values.
 */
#include "platform/sim/processes_admin.hpp"

#include "platform/host_process_ids.hpp"
#include "platform/utf16.hpp"
#include "sim/command_line.hpp"
#include "sim/host_paths.hpp"
#include "sim/machine_impl.hpp"
#include "sim/process_rows.hpp"
#include "sim/real_processes.hpp"
#include "sim/windows11.hpp"
#include "sim/wmi_events.hpp"

namespace platform::sim::admin {

namespace {

// A missing value has to reach the table as NULL, not as empty text, so that it reads back as
// missing.
std::optional<std::string> wtf8_or_null(const std::optional<std::u16string>& text) {
  if (!text) return std::nullopt;
  return to_wtf8(*text);
}

std::optional<std::u16string> utf16_or_null(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return from_wtf8(*text);
}

// Inserts a process or overwrites the one with the same pid. A new row goes to the end of the
// list: after the seed's orders 0 to 17 the next is 18, and in an empty table it is 1. The update
// leaves list_order out, so a replaced process keeps its place.
void put_row(Db& db, const ProcessRecord& p) {
  db.query(R"sql(
      INSERT INTO processes(pid, parent_pid, exe_name, image_path, command_line, session_id,
                            user_sid, start_time, elevated, protected, threads, real, list_order)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,
              (SELECT COALESCE(MAX(list_order), 0) + 1 FROM processes))
      ON CONFLICT(pid) DO UPDATE SET parent_pid = excluded.parent_pid,
        exe_name = excluded.exe_name, image_path = excluded.image_path,
        command_line = excluded.command_line, session_id = excluded.session_id,
        user_sid = excluded.user_sid, start_time = excluded.start_time,
        elevated = excluded.elevated, protected = excluded.protected,
        threads = excluded.threads, real = excluded.real)sql")
      .args(p.pid, p.parent_pid, to_wtf8(p.exe_name), wtf8_or_null(p.image_path), wtf8_or_null(p.command_line),
            p.session_id, p.user_sid, p.start_time, p.elevated ? 1 : 0, static_cast<int>(p.protection), p.threads,
            p.real ? 1 : 0)
      .run();
  // Takes the same start time as the main row, because the readers join on it.
  put_process_details(db, p.pid, p.start_time, p.working_dir, p.environment);
}

}  // namespace

// Stores the record as given: a pid or start time of 0 is written as 0, and no creation event is
// posted.
OsResult<void> put_process(Machine& machine, const ProcessRecord& p) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    put_row(db, p);
    return {};
  });
}

// Zero means "choose one" for both pid and start time, so a process with pid 0 can only be put in
// with put_process. The caller learns the chosen pid from the result.
OsResult<Dword> start_process(Machine& machine, ProcessRecord p) {
  return machine.impl().admin<Dword>([&](Db& db) -> OsResult<Dword> {
    if (p.pid == 0) p.pid = next_simulated_pid(db);
    if (p.start_time == 0) p.start_time = filetime_now();
    put_row(db, p);
    // The event gets only the pid, so the row is written first.
    post_process_creation_event(db, p.pid);
    return p.pid;
  });
}

OsResult<void> remove_process(Machine& machine, Dword pid) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.query("DELETE FROM processes WHERE pid = ?1").args(pid).run();
    // changes() tells of the latest statement, so it is asked right after the delete. Zero rows
    // means that no process had this pid.
    if (db.changes() == 0) return os_fail(kErrorInvalidParameter);
    return {};
  });
}

// Shows the rows as they are stored: protection hides nothing here, and real processes that have
// ended are not dropped first.
OsResult<std::vector<ProcessRecord>> processes(Machine& machine) {
  using Out = std::vector<ProcessRecord>;
  return machine.impl().admin<Out>([&](Db& db) -> OsResult<Out> {
    Out out;
    auto q = db.query(R"sql(
      SELECT p.pid, p.parent_pid, p.exe_name, p.image_path, p.command_line, p.session_id,
             p.user_sid, p.start_time, p.elevated, p.protected, p.threads, p.real,
             d.working_dir, d.environment
      FROM processes p LEFT JOIN process_details d ON d.pid = p.pid AND d.start_time = p.start_time
      ORDER BY p.list_order, p.pid)sql");
    while (q.step())
      out.push_back(ProcessRecord{
          .pid = static_cast<Dword>(q.integer(0)),
          .parent_pid = static_cast<Dword>(q.integer(1)),
          .exe_name = from_wtf8(q.text(2)),
          .image_path = utf16_or_null(q.optional_text(3)),
          .command_line = utf16_or_null(q.optional_text(4)),
          .session_id = static_cast<Dword>(q.integer(5)),
          .user_sid = q.optional_text(6),
          .start_time = q.integer(7),
          .elevated = q.integer(8) != 0,
          .protection = static_cast<ProcessProtection>(q.integer(9)),
          .threads = static_cast<Dword>(q.integer(10)),
          .real = q.integer(11) != 0,
          .working_dir = utf16_or_null(q.optional_text(12)),
          .environment = q.is_null(13) ? std::vector<std::u16string>{} : environment_entries(q.blob(13)),
      });
    return out;
  });
}

// pid is the host's own id, used as it stands to read the process; the stored row carries the id
// process_id_of_host makes of it. A process that cannot be read answers ERROR_INVALID_PARAMETER
// and adds no row.
OsResult<void> register_real_process(Machine& machine, Dword pid, const RealProcessOptions& options) {
  auto real = read_real_process(pid);
  if (!real) return os_fail(kErrorInvalidParameter);
  std::optional<Dword> console_session;
  std::optional<std::string> console_user;
  // This admin call ends before put_process makes its own, so the two are not nested. Without a
  // console session both values stay empty, and the record falls back to session 0 and
  // LocalSystem.
  auto found = machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    auto q = db.query("SELECT session_id, user_sid FROM sessions WHERE console <> 0");
    if (q.step()) {
      console_session = static_cast<Dword>(q.integer(0));
      console_user = q.optional_text(1);
    }
    return {};
  });
  if (!found) return found;
  auto image = to_utf16(real->image_path);
  auto name = file_name_of(image);
  // Host programs often have no extension: "agent" is listed as "agent.exe", while "tool.bin"
  // keeps its name. The image path is not changed.
  if (name.find(u'.') == std::u16string::npos) name += u".exe";
  // A session or user given in the options wins over the console's. The command line is just the
  // image path, without the host process's arguments, and a parent id that is not positive becomes
  // 0.
  ProcessRecord record{
      .pid = process_id_of_host(static_cast<pid_t>(pid)),
      .parent_pid = real->parent_pid > 0 ? process_id_of_host(static_cast<pid_t>(real->parent_pid)) : 0,
      .exe_name = name,
      .image_path = image,
      .command_line = image,
      .session_id = options.session_id.value_or(console_session.value_or(0)),
      .user_sid = options.user_sid ? options.user_sid
                  : console_user   ? console_user
                                   : std::string(windows11::kLocalSystemSid),
      .start_time = real->start_time,
      .elevated = options.elevated,
      .real = true,
  };
  return put_process(machine, record);
}

// The sim:: prefix is needed: without it the name would find this very function and call it
// forever.
std::u16string join_command_line(const std::vector<std::u16string>& arguments) {
  return sim::join_command_line(arguments);
}

std::vector<std::u16string> split_command_line(std::u16string_view line) { return sim::split_command_line(line); }

}  // namespace platform::sim::admin
