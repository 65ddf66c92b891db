/*
 * Feeds keys and window messages into the simulated machine from outside its programs and reads
 * back what became of them. send_key picks the newest hook of a running process, writes a row to
 * key_events and polls it until an outcome appears or the time is up, so sender and hook meet only
 * in that row and may be in different processes. post_window_message queues a row and wakes this
 * process's waiting threads if the window is its own. The listing functions copy table rows in
 * ascending id or handle order.
 */
#include "platform/sim/windows_admin.hpp"

#include <chrono>
#include <thread>

#include "platform/window_messages.hpp"
#include "sim/message_queues.hpp"
#include "sim/unix_time.hpp"

namespace platform::sim::admin {

namespace {

// The pause between two looks at a pending key, so an answer is noticed about a millisecond after
// it is written.
constexpr auto kOutcomePoll = std::chrono::milliseconds(1);

// The reverse of key_outcome_text, found by comparing with each text. A new outcome must be added
// to this list as well as to the switch there; other text gives nullopt.
std::optional<KeyOutcome> outcome_of(const std::string& text) {
  for (auto o : {KeyOutcome::NoHook, KeyOutcome::Swallowed, KeyOutcome::HandedOn, KeyOutcome::TimedOut})
    if (key_outcome_text(o) == text) return o;
  return std::nullopt;
}

// The newest hook of a running process; hooks of ended processes go.
std::optional<std::pair<std::int64_t, Dword>> newest_hook(Db& db, Dword own_pid) {
  // Each round returns or deletes all hooks of one ended process, so the loop comes to an end.
  // With hooks 7 and 5 of an ended process and 3 of a running one, the first round removes 7 and 5
  // and the second returns 3.
  for (;;) {
    auto q = db.query("SELECT hhook, pid FROM keyboard_hooks ORDER BY hhook DESC LIMIT 1");
    if (!q.step()) return std::nullopt;
    auto hook = q.integer(0);
    auto pid = static_cast<Dword>(q.integer(1));
    // Ends the read before the delete below changes the same table.
    q.reset();
    if (pid == own_pid || host_process_alive(pid)) return std::pair{hook, pid};
    db.query("DELETE FROM keyboard_hooks WHERE pid = ?1").args(pid).run();
  }
}

}  // namespace

// These texts are stored in the outcome column and parsed again by outcome_of. The update in
// send_key spells 'timed out' literally, so that text must stay the same in both places.
std::string_view key_outcome_text(KeyOutcome outcome) {
  switch (outcome) {
    case KeyOutcome::NoHook: return "no hook";
    case KeyOutcome::Swallowed: return "swallowed";
    case KeyOutcome::HandedOn: return "handed on";
    case KeyOutcome::TimedOut: return "timed out";
  }
  return "no hook";
}

OsResult<KeyDelivery> send_key(Machine& machine, const KeyInput& key, std::chrono::milliseconds timeout) {
  auto& m = machine.impl();
  auto sent = m.admin<KeyDelivery>([&](Db& db) -> OsResult<KeyDelivery> {
    auto hook = newest_hook(db, m.pid);
    // Without a hook the row is finished at once as "no hook". With one, the outcome stays NULL,
    // which marks the key as waiting for its answer.
    db.query(R"sql(
      INSERT INTO key_events(time_ms, vk, scan, flags, message, hook, outcome)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7))sql")
        .args(now_ms(), key.vk_code, key.scan_code, key.flags, key.message,
              hook ? std::optional(hook->first) : std::nullopt,
              hook ? std::nullopt : std::optional(std::string(key_outcome_text(KeyOutcome::NoHook))))
        .run();
    KeyDelivery d;
    d.id = db.last_insert_rowid();
    if (hook) d.hook_pid = hook->second;
    return d;
  });
  // A failure or a missing hook leaves nothing to wait for.
  if (!sent || !sent->hook_pid) return sent;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Taken before the body, so the round that finds the time up also marks the row and reads it
    // back. With a timeout of 0 that is the first round.
    bool expired = std::chrono::steady_clock::now() >= deadline;
    auto done = m.admin<bool>([&](Db& db) -> OsResult<bool> {
      // The update touches only a row still without an outcome, so an answer that arrived just
      // before the deadline wins over the time-out. The select below returns whichever was stored.
      if (expired)
        db.query("UPDATE key_events SET outcome = 'timed out' WHERE id = ?1 AND outcome IS NULL").args(sent->id).run();
      auto q = db.query("SELECT outcome, handed_on FROM key_events WHERE id = ?1");
      if (!q.args(sent->id).step() || q.is_null(0)) return false;
      // A text outside the known outcomes counts as handed on.
      sent->outcome = outcome_of(q.text(0)).value_or(KeyOutcome::HandedOn);
      sent->handed_on = q.integer(1) != 0;
      return true;
    });
    if (!done) return std::unexpected(done.error());
    if (*done) return sent;
    std::this_thread::sleep_for(kOutcomePoll);
  }
}

OsResult<std::vector<KeyEventRow>> key_events(Machine& machine) {
  return machine.impl().admin<std::vector<KeyEventRow>>([](Db& db) -> OsResult<std::vector<KeyEventRow>> {
    std::vector<KeyEventRow> out;
    auto q =
        db.query("SELECT id, time_ms, vk, scan, flags, message, hook, outcome, handed_on FROM key_events ORDER BY id");
    while (q.step()) {
      // KeyInput takes the message before scan code and flags, hence columns 2, 5, 3, 4. An absent
      // hook means none was found, an absent outcome that the key is still pending.
      out.push_back(KeyEventRow{q.integer(0), q.integer(1),
                                KeyInput{static_cast<Dword>(q.integer(2)), static_cast<Dword>(q.integer(5)),
                                         static_cast<Dword>(q.integer(3)), static_cast<Dword>(q.integer(4))},
                                q.optional_integer(6), q.optional_text(7), q.integer(8) != 0});
    }
    return out;
  });
}

OsResult<std::vector<KeyboardHookRow>> keyboard_hooks(Machine& machine) {
  return machine.impl().admin<std::vector<KeyboardHookRow>>([](Db& db) -> OsResult<std::vector<KeyboardHookRow>> {
    std::vector<KeyboardHookRow> out;
    auto q = db.query("SELECT hhook, pid, tid FROM keyboard_hooks ORDER BY hhook");
    while (q.step())
      out.push_back({static_cast<std::uint64_t>(q.integer(0)), static_cast<Dword>(q.integer(1)),
                     static_cast<Dword>(q.integer(2))});
    return out;
  });
}

OsResult<std::vector<WindowRow>> windows(Machine& machine) {
  return machine.impl().admin<std::vector<WindowRow>>([](Db& db) -> OsResult<std::vector<WindowRow>> {
    std::vector<WindowRow> out;
    // The parent column is signed; it is cast back to unsigned before the comparison that tells
    // whether a window is message-only.
    auto q = db.query("SELECT hwnd, pid, tid, class_name, parent FROM windows ORDER BY hwnd");
    while (q.step())
      out.push_back({static_cast<std::uint64_t>(q.integer(0)), static_cast<Dword>(q.integer(1)),
                     static_cast<Dword>(q.integer(2)), q.text(3),
                     static_cast<std::uint64_t>(q.integer(4)) == kHwndMessage.value});
    return out;
  });
}

OsResult<void> post_window_message(Machine& machine, std::uint64_t window, Dword message, std::uintptr_t w_param,
                                   std::optional<std::vector<std::uint8_t>> data) {
  auto& m = machine.impl();
  // The receiver is found through the window, so a message for window 0 has nowhere to go.
  if (window == 0) return os_fail(kErrorInvalidWindowHandle);
  // l_param is stored as 0; when data is given, take points it at a copy on retrieval.
  auto receiver = m.admin<Dword>(
      [&](Db& db) -> OsResult<Dword> { return insert_posted_message(db, m, window, message, w_param, 0, data); });
  if (!receiver) return std::unexpected(receiver.error());
  if (*receiver == m.pid) message_queues(m).notify_posted();
  return {};
}

}  // namespace platform::sim::admin
