#include "platform/sim/sessions_admin.hpp"

#include "platform/utf16.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim::admin {

OsResult<void> put_session(Machine& machine, const SessionRecord& s) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    if (s.console) db.exec("UPDATE sessions SET console = 0");
    db.query(R"sql(
      INSERT INTO sessions(session_id, win_station_name, state, user_sid, console, list_order)
      VALUES (?1, ?2, ?3, ?4, ?5, (SELECT COALESCE(MAX(list_order), 0) + 1 FROM sessions))
      ON CONFLICT(session_id) DO UPDATE SET win_station_name = excluded.win_station_name,
        state = excluded.state, user_sid = excluded.user_sid, console = excluded.console)sql")
        .args(s.session_id, to_wtf8(s.win_station_name), s.state, s.user_sid, s.console ? 1 : 0)
        .run();
    return {};
  });
}

OsResult<void> remove_session(Machine& machine, Dword session_id) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.query("DELETE FROM sessions WHERE session_id = ?1").args(session_id).run();
    if (db.changes() == 0) return os_fail(kErrorFileNotFound);
    return {};
  });
}

OsResult<void> remove_all_sessions(Machine& machine) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.exec("DELETE FROM sessions");
    return {};
  });
}

OsResult<void> set_console_session(Machine& machine, std::optional<Dword> session_id) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.exec("UPDATE sessions SET console = 0");
    if (!session_id) return {};
    db.query("UPDATE sessions SET console = 1 WHERE session_id = ?1").args(*session_id).run();
    if (db.changes() == 0) return os_fail(kErrorFileNotFound);
    return {};
  });
}

OsResult<std::vector<SessionRecord>> sessions(Machine& machine) {
  using Out = std::vector<SessionRecord>;
  return machine.impl().admin<Out>([&](Db& db) -> OsResult<Out> {
    Out out;
    auto q = db.query(
        "SELECT session_id, win_station_name, state, user_sid, console FROM sessions "
        "ORDER BY list_order, session_id");
    while (q.step())
      out.push_back({static_cast<Dword>(q.integer(0)), from_wtf8(q.text(1)), static_cast<Dword>(q.integer(2)),
                     q.optional_text(3), q.integer(4) != 0});
    return out;
  });
}

OsResult<void> put_account(Machine& machine, const AccountRecord& a) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.query(R"sql(INSERT OR REPLACE INTO accounts(sid, name, domain, kind, profile_path)
                   VALUES (?1, ?2, ?3, ?4, ?5))sql")
        .args(a.sid, a.name, a.domain, a.kind, a.profile_path)
        .run();
    return {};
  });
}

OsResult<std::vector<AccountRecord>> accounts(Machine& machine) {
  using Out = std::vector<AccountRecord>;
  return machine.impl().admin<Out>([&](Db& db) -> OsResult<Out> {
    Out out;
    auto q = db.query("SELECT sid, name, domain, kind, profile_path FROM accounts ORDER BY sid");
    while (q.step()) out.push_back({q.text(0), q.text(1), q.text(2), q.text(3), q.optional_text(4)});
    return out;
  });
}

}  // namespace platform::sim::admin
