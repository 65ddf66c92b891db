/*
 * Looks up and tidies the machine's process rows and supplies what a new one needs: a pid, a start
 * time and a stored environment. Rows marked real stand for processes of the host and are deleted
 * once their process is found to have ended, either singly in live_process or together in
 * drop_ended_real_processes. Environments are kept as one block of NUL-terminated strings, which
 * environment_block_bytes writes and environment_entries takes apart again.
 */
#include "sim/process_rows.hpp"

#include <chrono>
#include <vector>

#include "platform/host_process_ids.hpp"
#include "platform/utf16.hpp"
#include "sim/real_processes.hpp"
#include "sim/unix_time.hpp"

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
  // The row has been copied out by now; closing the query first lets the delete below work on the
  // same table.
  q.reset();
  if (row.real && !real_process_alive(row.pid, row.start_time)) {
    db.query("DELETE FROM processes WHERE pid = ?1").args(pid).run();
    return std::nullopt;
  }
  return row;
}

void drop_ended_real_processes(Db& db) {
  // Collected first and deleted afterwards, so rows are not removed from the table while the query
  // still walks it.
  std::vector<std::pair<Dword, std::int64_t>> real;
  {
    auto q = db.query("SELECT pid, start_time FROM processes WHERE real <> 0");
    while (q.step()) real.emplace_back(static_cast<Dword>(q.integer(0)), q.integer(1));
  }
  for (auto [pid, start] : real)
    if (!real_process_alive(pid, start)) db.query("DELETE FROM processes WHERE pid = ?1").args(pid).run();
}

// Processes started on the machine get ids from here up, below the ids of
// host processes.
constexpr Dword kFirstSimulatedPid = 0x400000;

// One step of 4 above the highest id in use: 0x400000 is followed by 0x400004. MAX returns a row
// even when nothing matches, with a null that selects the first id.
Dword next_simulated_pid(Db& db) {
  auto q = db.query("SELECT MAX(pid) FROM processes WHERE pid >= ?1 AND pid < ?2");
  q.args(kFirstSimulatedPid, kHostProcessIdBase).step();
  auto highest = q.optional_integer(0);
  return highest ? static_cast<Dword>((*highest / 4 + 1) * 4) : kFirstSimulatedPid;
}

std::int64_t filetime_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A FILETIME counts steps of 100 nanoseconds, ten to a microsecond.
  return kUnixEpochAsFiletime + std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() * 10;
}

std::vector<std::byte> environment_block_bytes(const std::vector<std::u16string>& entries) {
  std::u16string block;
  for (const auto& e : entries) {
    block += e;
    block += u'\0';
  }
  block += u'\0';
  return utf16_bytes(block, false);
}

// Stops at the first empty string and accepts a last entry without its NUL.
std::vector<std::u16string> environment_entries(const std::vector<std::byte>& block) {
  auto units = utf16_from_bytes(block);
  std::vector<std::u16string> out;
  std::size_t start = 0;
  while (start < units.size()) {
    auto end = units.find(u'\0', start);
    if (end == std::u16string::npos) end = units.size();
    if (end == start) break;
    out.push_back(units.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void put_process_details(Db& db, Dword pid, std::int64_t start_time, const std::optional<std::u16string>& working_dir,
                         const std::vector<std::u16string>& environment) {
  std::optional<std::string> dir;
  if (working_dir) dir = to_wtf8(*working_dir);
  db.query(R"sql(INSERT OR REPLACE INTO process_details(pid, start_time, working_dir, environment)
                 VALUES (?1, ?2, ?3, ?4))sql")
      .args(pid, start_time, dir, std::span<const std::byte>(environment_block_bytes(environment)))
      .run();
}

}  // namespace platform::sim
