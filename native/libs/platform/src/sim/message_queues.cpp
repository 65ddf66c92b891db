/*
 * Carries window messages and keyboard events between threads and processes. Messages and events
 * are database rows that every process can see, while hook procedures and wake-ups live in the
 * MessageQueues object of one process. A posted message is stored under its receiver's process and
 * thread; waiting threads wake through notify_posted or look again after a short interval. A key
 * event stays without outcome until run_thread_hooks, on the thread that owns the hook, calls the
 * procedure and writes the result.
 */
#include "sim/message_queues.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/host_process_ids.hpp"
#include "sim/facilities.hpp"

namespace platform::sim {

namespace {

// How often a waiting GetMessageW looks for messages posted by other processes.
constexpr auto kQueuePollInterval = std::chrono::milliseconds(20);

// outcome: NULL while waiting for its hook, then 'swallowed', 'handed on',
// 'no hook' or 'timed out'.
constexpr std::string_view kMessageQueuesSchema = R"sql(
CREATE TABLE IF NOT EXISTS windows (
  hwnd INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER NOT NULL, tid INTEGER NOT NULL,
  class_name TEXT NOT NULL, parent INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS window_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER NOT NULL, tid INTEGER NOT NULL,
  hwnd INTEGER NOT NULL, message INTEGER NOT NULL, w_param INTEGER NOT NULL,
  l_param INTEGER NOT NULL, data BLOB);
CREATE TABLE IF NOT EXISTS keyboard_hooks (
  hhook INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER NOT NULL, tid INTEGER NOT NULL,
  time_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS key_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, time_ms INTEGER NOT NULL, vk INTEGER NOT NULL,
  scan INTEGER NOT NULL, flags INTEGER NOT NULL, message INTEGER NOT NULL, hook INTEGER,
  outcome TEXT, handed_on INTEGER NOT NULL DEFAULT 0);
)sql";

// Must name every table of the schema above, because reset and clear empty only what is listed.
constexpr std::string_view kMessageQueuesTableNames[] = {"windows", "window_messages", "keyboard_hooks", "key_events"};

// Window and hook handles are machine-wide; they start where Windows' do
// rather than at 1.
void queue_base_rows(Db& db) {
  // seq holds the last number used, so the first window is 0x10011 and the first hook 0x20021. NOT
  // EXISTS is what prevents a second row on later runs, as sqlite_sequence has no unique key.
  // Deleting windows or hooks does not lower seq, so their handles are not reused.
  db.exec(R"sql(
    INSERT OR IGNORE INTO sqlite_sequence(name, seq) SELECT 'windows', 0x10010
      WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'windows');
    INSERT OR IGNORE INTO sqlite_sequence(name, seq) SELECT 'keyboard_hooks', 0x20020
      WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'keyboard_hooks');
  )sql");
}

// Thread ids run 0x1000, 0x1004 and so on in each process. Two processes can therefore have equal
// ids, and a thread is identified only together with its pid.
std::atomic<Dword> next_thread_id{0x1000};

struct HookCall {
  std::int64_t event_id = 0;
  bool handed_on = false;
};
// Points at the event whose hook procedure is running on this thread, and is null otherwise. Being
// thread-local, it lets mark_event_handed_on find the event without a parameter.
thread_local HookCall* current_hook_call = nullptr;

// A copy of the row, so that the procedure can run after the reading transaction has ended.
struct PendingKey {
  std::int64_t id;
  std::uint64_t hook;
  KeyboardHookEvent event;
  Dword message;
};

}  // namespace

Dword current_thread_id() {
  thread_local Dword id = next_thread_id.fetch_add(4);
  return id;
}

bool host_process_alive(Dword id) {
  auto pid = host_pid_of(id);
  // Signal 0 only tests for existence. EPERM means the process exists but belongs to someone else,
  // so it counts as alive.
  return pid && (::kill(*pid, 0) == 0 || errno == EPERM);
}

void MessageQueues::notify_posted() {
  {
    std::lock_guard lock(mutex);
    // Raised under the mutex, so a waiter cannot miss the change between checking the number and
    // going to sleep.
    ++generation_;
  }
  posted_.notify_all();
}

// To be read before looking for messages. Read afterwards, it would already include a message
// posted in between, and the wait would not notice it.
std::uint64_t MessageQueues::posted_generation() {
  std::lock_guard lock(mutex);
  return generation_;
}

// Returns at once if something was posted since seen, else after 20 ms at the latest, because
// other processes cannot signal this condition variable. The caller must look again either way.
void MessageQueues::wait_posted(std::uint64_t seen) {
  std::unique_lock lock(mutex);
  posted_.wait_for(lock, kQueuePollInterval, [&] { return generation_ != seen; });
}

// Copies this thread's procedures under the mutex, reads their events in a transaction, then calls
// the procedures with neither lock held. A procedure may itself call into the machine, which would
// deadlock on db_mutex if it were still locked.
void MessageQueues::run_thread_hooks(Machine::Impl& m) {
  std::vector<std::uint64_t> mine;
  std::unordered_map<std::uint64_t, HookProcedure> procedures;
  {
    std::lock_guard lock(mutex);
    for (const auto& [handle, hook] : hooks) {
      if (hook.thread_id != current_thread_id()) continue;
      mine.push_back(handle);
      procedures[handle] = hook.procedure;
    }
  }
  if (mine.empty()) return;
  auto pending = m.admin<std::vector<PendingKey>>([&](Db& db) -> OsResult<std::vector<PendingKey>> {
    std::vector<PendingKey> out;
    auto q = db.query(
        "SELECT id, hook, vk, scan, flags, time_ms, message FROM key_events "
        "WHERE outcome IS NULL AND hook IS NOT NULL ORDER BY id");
    while (q.step()) {
      auto hook = static_cast<std::uint64_t>(q.integer(1));
      // Events for hooks of other threads or processes stay pending for their owners.
      if (!procedures.contains(hook)) continue;
      out.push_back(PendingKey{q.integer(0), hook,
                               KeyboardHookEvent{static_cast<Dword>(q.integer(2)), static_cast<Dword>(q.integer(3)),
                                                 static_cast<Dword>(q.integer(4)), static_cast<Dword>(q.integer(5)), 0},
                               static_cast<Dword>(q.integer(6))});
    }
    return out;
  });
  // After a database error the events keep their NULL outcome and can be picked up by a later run.
  if (!pending) return;
  for (auto& key : *pending) {
    HookCall call{key.id, false};
    current_hook_call = &call;
    std::intptr_t result = procedures[key.hook](kHcAction, key.message, reinterpret_cast<std::intptr_t>(&key.event));
    current_hook_call = nullptr;
    std::string outcome = result != 0 ? "swallowed" : "handed on";
    (void)m.admin<void>([&](Db& db) -> OsResult<void> {
      // The outcome is written only if it is still NULL, so one set while the procedure was
      // running is kept.
      db.query("UPDATE key_events SET outcome = ?1, handed_on = ?2 WHERE id = ?3 AND outcome IS NULL")
          .args(outcome, call.handed_on ? 1 : 0, key.id)
          .run();
      return {};
    });
  }
}

void mark_event_handed_on() {
  if (current_hook_call) current_hook_call->handed_on = true;
}

MessageQueues& message_queues(Machine::Impl& m) {
  // Threads may arrive here together on first use; call_once makes them all share one object.
  std::call_once(m.message_queues_once, [&] { m.message_queues = std::make_shared<MessageQueues>(); });
  return *m.message_queues;
}

// Returns the receiver's process id. Without a window the message goes to the calling thread
// itself; otherwise the window's row decides the process and thread.
OsResult<Dword> insert_posted_message(Db& db, Machine::Impl& m, std::uint64_t window, Dword message,
                                      std::uintptr_t w_param, std::intptr_t l_param,
                                      const std::optional<std::vector<std::uint8_t>>& data) {
  Dword pid = m.pid, tid = current_thread_id();
  if (window != 0) {
    auto q = db.query("SELECT pid, tid FROM windows WHERE hwnd = ?1");
    if (!q.args(static_cast<std::int64_t>(window)).step()) return os_fail(kErrorInvalidWindowHandle);
    pid = static_cast<Dword>(q.integer(0));
    tid = static_cast<Dword>(q.integer(1));
    q.reset();
    // A window whose process has ended counts as an invalid handle. The own process needs no
    // check.
    if (pid != m.pid && !host_process_alive(pid)) {
      db.query("DELETE FROM windows WHERE pid = ?1").args(pid).run();
      return os_fail(kErrorInvalidWindowHandle);
    }
  }
  auto q = db.query(R"sql(
    INSERT INTO window_messages(pid, tid, hwnd, message, w_param, l_param, data)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7))sql");
  // SQLite integers are signed 64-bit, so a w_param with all 64 bits set is stored as -1 and
  // casting back restores it.
  q.args(pid, tid, static_cast<std::int64_t>(window), message, static_cast<std::int64_t>(w_param),
         static_cast<std::int64_t>(l_param));
  if (data) {
    q.bind(7, std::as_bytes(std::span(*data)));
  } else {
    q.bind(7, Null{});
  }
  q.run();
  return pid;
}

// There is no seed function, so seed_missing only sets the marker and a fresh machine starts
// without windows, messages or hooks.
const FacilityTables kWindowTables{
    .facility = "windows",
    .create_sql = kMessageQueuesSchema,
    .tables = kMessageQueuesTableNames,
    .base = queue_base_rows,
};

}  // namespace platform::sim
