/*
 * Captures the machine's state as named areas of sorted text lines and compares two such captures.
 * machine_snapshot reads all areas inside one admin call, so they describe a single moment and
 * leave no journal entries. snapshot_differences then reports the lines that went or came, and
 * depends on each area being sorted.
 */
#include "platform/sim/machine_snapshot.hpp"

#include <algorithm>
#include <iterator>

#include "sim/machine_impl.hpp"
#include "sim/message_queues.hpp"
#include "sim/process_rows.hpp"

namespace platform::sim::admin {

namespace {

// Each row of the query as one line of its columns joined by " | ".
std::vector<std::string> lines_of(Db& db, std::string_view sql, int columns) {
  std::vector<std::string> out;
  auto q = db.query(sql);
  while (q.step()) {
    std::string line;
    // NULL becomes "-", so a row of a, NULL and 3 reads "a | - | 3". The columns argument must not
    // exceed what the query selects.
    for (int c = 0; c < columns; ++c) line += (c ? " | " : "") + (q.is_null(c) ? std::string("-") : q.text(c));
    out.push_back(std::move(line));
  }
  // The queries have no ORDER BY, so row order may vary between captures, and the comparison needs
  // sorted input.
  std::sort(out.begin(), out.end());
  return out;
}

// Lets the caller leave out an area whose table is absent; querying a missing table would fail and
// end the whole snapshot.
bool has_table(Db& db, std::string_view name) {
  auto q = db.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  return q.args(name).step();
}

// Starts at the keys with parent 0 and extends the path level by level: a root A with child B
// gives A\B. The LEFT JOIN keeps keys without values as one line each, with "-" for value name and
// type. hex turns binary data into comparable text.
constexpr std::string_view kRegistry = R"sql(
  WITH RECURSIVE k(id, path) AS (
    SELECT id, name FROM reg_keys WHERE parent = 0
    UNION ALL SELECT r.id, k.path || '\' || r.name FROM reg_keys r JOIN k ON r.parent = k.id)
  SELECT k.path, (SELECT denied_access FROM reg_keys WHERE id = k.id), v.name, v.type, hex(v.data)
  FROM k LEFT JOIN reg_values v ON v.key_id = k.id)sql";

// The keyboard hooks of running processes (a hook goes with its process).
std::vector<std::string> live_keyboard_hooks(Db& db, Dword own_pid) {
  std::vector<std::string> out;
  auto q = db.query("SELECT pid FROM keyboard_hooks");
  while (q.step()) {
    auto pid = static_cast<Dword>(q.integer(0));
    // Rows left behind by ended processes are skipped, not deleted. The line holds the process id
    // but no hook handle, so a process that removes its hook and sets a new one shows no
    // difference.
    if (pid == own_pid || host_process_alive(pid)) out.push_back("keyboard hook | " + std::to_string(pid));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Not purely a read: dropping ended processes changes the database, and that change commits with
// the snapshot.
OsResult<MachineSnapshot> machine_snapshot(Machine& machine) {
  return machine.impl().admin<MachineSnapshot>([&](Db& db) -> OsResult<MachineSnapshot> {
    MachineSnapshot out;
    out.areas["registry"] = lines_of(db, kRegistry, 5);
    out.areas["services"] = lines_of(db, "SELECT name, state, start_type, path_name, start_name FROM services", 5);
    auto power = lines_of(db, "SELECT scheme, subgroup, setting, ac, dc FROM power_settings", 5);
    auto active = lines_of(db, "SELECT 'active scheme', guid FROM power_active_scheme", 2);
    // Requests of running processes that are still set: a request goes with
    // its process, so the rows of programs that ended (killed, say, with no
    // listing since) are dropped first.
    drop_ended_real_processes(db);
    // The literal first column keeps these lines apart from the settings and the active scheme,
    // which share the same area.
    auto requests = lines_of(db, R"sql(
        SELECT 'request', r.reason, c.kind, c.count FROM power_requests r
        JOIN power_request_counts c ON c.request = r.id JOIN processes p ON p.pid = r.pid
        WHERE c.count > 0)sql",
                             4);
    power.insert(power.end(), active.begin(), active.end());
    power.insert(power.end(), requests.begin(), requests.end());
    // Each list was sorted by itself, so the joined one must be sorted again.
    std::sort(power.begin(), power.end());
    out.areas["power"] = std::move(power);
    // Takes only rows with real = 0 and omits the process id, so a process replaced by one with
    // the same path, session and user counts as unchanged.
    out.areas["processes"] = lines_of(db, "SELECT image_path, session_id, user_sid FROM processes WHERE real = 0", 3);
    out.areas["audio"] = lines_of(db, "SELECT device_id, instance_id, muted, volume_per_mille FROM audio_sessions", 4);
    // Keyboard hooks of running processes: a lockdown's hook must be gone.
    if (has_table(db, "keyboard_hooks")) out.areas["hooks"] = live_keyboard_hooks(db, machine.impl().pid);
    // Without the table the area is missing altogether, which snapshot_differences treats like an
    // empty one.
    if (has_table(db, "scheduled_tasks")) {
      auto tasks = lines_of(db, "SELECT path, author, enabled, hidden FROM scheduled_tasks", 4);
      auto folders = lines_of(db, "SELECT 'folder', path FROM task_folders", 2);
      tasks.insert(tasks.end(), folders.begin(), folders.end());
      std::sort(tasks.begin(), tasks.end());
      out.areas["tasks"] = std::move(tasks);
    }
    if (has_table(db, "automatic_updates"))
      out.areas["updates"] = lines_of(db, "SELECT 'paused', paused FROM automatic_updates", 2);
    return out;
  });
}

// A changed row appears twice, its old line with "-" and its new line with "+". A hook that went
// away reads "- hooks: keyboard hook | 4096".
std::vector<std::string> snapshot_differences(const MachineSnapshot& before, const MachineSnapshot& after) {
  std::vector<std::string> out;
  auto areas = before.areas;
  // Adds the areas found only in the later snapshot; try_emplace leaves those already present
  // alone.
  for (const auto& [area, lines] : after.areas) areas.try_emplace(area);
  for (const auto& [area, unused] : areas) {
    static const std::vector<std::string> kNone;
    auto b = before.areas.count(area) ? before.areas.at(area) : kNone;
    auto a = after.areas.count(area) ? after.areas.at(area) : kNone;
    std::vector<std::string> gone, added;
    // Repeated lines are counted: one that occurs twice before and once after is reported gone
    // once.
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(gone));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(added));
    for (const auto& line : gone) out.push_back(("- " + area + ": ").append(line));
    for (const auto& line : added) out.push_back(("+ " + area + ": ").append(line));
  }
  return out;
}

}  // namespace platform::sim::admin
