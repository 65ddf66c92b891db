#include "sim/process_rows.hpp"

#include <vector>

#include "platform/utf16.hpp"
#include "sim/real_processes.hpp"

namespace platform::sim {

std::optional<ProcessRow> live_process(Db& db, Dword pid) {
  auto q = db.query(R"sql(
    SELECT pid, parent_pid, exe_name, image_path, session_id, user_sid, start_time, elevated,
           protected, real
    FROM processes WHERE pid = ?1)sql");
  if (!q.args(pid).step()) return std::nullopt;
  ProcessRow row;
  row.pid = static_cast<Dword>(q.integer(0));
  row.parent_pid = static_cast<Dword>(q.integer(1));
  row.exe_name = from_wtf8(q.text(2));
  if (auto p = q.optional_text(3)) row.image_path = from_wtf8(*p);
  row.session_id = static_cast<Dword>(q.integer(4));
  row.user_sid = q.optional_text(5);
  row.start_time = q.integer(6);
  row.elevated = q.integer(7) != 0;
  row.protection = static_cast<int>(q.integer(8));
  row.real = q.integer(9) != 0;
  q.reset();
  if (row.real && !real_process_alive(row.pid, row.start_time)) {
    db.query("DELETE FROM processes WHERE pid = ?1").args(pid).run();
    return std::nullopt;
  }
  return row;
}

void drop_ended_real_processes(Db& db) {
  std::vector<std::pair<Dword, std::int64_t>> real;
  {
    auto q = db.query("SELECT pid, start_time FROM processes WHERE real <> 0");
    while (q.step()) real.emplace_back(static_cast<Dword>(q.integer(0)), q.integer(1));
  }
  for (auto [pid, start] : real)
    if (!real_process_alive(pid, start))
      db.query("DELETE FROM processes WHERE pid = ?1").args(pid).run();
}

}  // namespace platform::sim
