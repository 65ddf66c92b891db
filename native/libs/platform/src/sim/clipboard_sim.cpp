// The clipboard of the simulated machine: one machine-wide clipboard that
// holds a text, content of another format, or nothing. Every change counts up
// its sequence number; watches see changes by polling it (and at once for
// changes made in this process), never from inside the call that made them.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "platform/clipboard.hpp"
#include "platform/sim/clipboard_admin.hpp"
#include "sim/facilities.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kClipboardFacility = "clipboard";
constexpr auto kClipboardPollInterval = std::chrono::milliseconds(20);

// The check on k allows a single row, so each statement here addresses WHERE k = 1. The code here
// writes kind as 'empty', 'text' or 'other', and held stands for another program keeping the
// clipboard open.
constexpr std::string_view kClipboardSchema = R"sql(
CREATE TABLE IF NOT EXISTS clipboard (
  k INTEGER PRIMARY KEY CHECK (k = 1), kind TEXT NOT NULL, content TEXT NOT NULL,
  sequence INTEGER NOT NULL, held INTEGER NOT NULL);
)sql";

constexpr std::string_view kClipboardTableNames[] = {"clipboard"};

// OR IGNORE leaves an existing row as it is, so running this again resets neither the content nor
// the sequence number. The row has to exist, because the later UPDATE statements would otherwise
// change nothing and still succeed.
void clipboard_base_rows(Db& db) {
  db.exec("INSERT OR IGNORE INTO clipboard(k, kind, content, sequence, held) VALUES (1, 'empty', '', 0, 0)");
}

// Changes made by this process wake its watches at once.
struct LocalChanges {
  std::mutex mutex;
  std::condition_variable changed;
  // Compared with a copy taken earlier, this tells a waiting watch that a change came in between,
  // even if the wake-up itself was sent before it began to wait.
  std::uint64_t generation = 0;

  void notify() {
    {
      std::lock_guard lock(mutex);
      ++generation;
    }
    changed.notify_all();
  }
};
// One instance serves the whole process, whichever machine a watch belongs to. A change on another
// machine may wake a watch needlessly, but it then finds its own sequence number unchanged and
// goes on waiting.
LocalChanges& local_changes() {
  static LocalChanges changes;
  return changes;
}

OsError held_open() { return OsError::from_win32(kErrorAccessDenied, "the clipboard is held open by another program"); }

bool is_held(Db& db) {
  auto q = db.query("SELECT held FROM clipboard WHERE k = 1");
  return q.step() && q.integer(0) != 0;
}

// Content and sequence number change in one statement, so no reader sees one without the other.
// Storing equal content counts as well: setting "a" twice on a fresh row takes the sequence from 0
// to 2.
void store(Db& db, std::string_view kind, std::string_view content) {
  db.query("UPDATE clipboard SET kind = ?1, content = ?2, sequence = sequence + 1 WHERE k = 1")
      .args(kind, content)
      .run();
}

OsResult<std::int64_t> sequence(Machine::Impl& m) {
  return m.admin<std::int64_t>([](Db& db) -> OsResult<std::int64_t> {
    auto q = db.query("SELECT sequence FROM clipboard WHERE k = 1");
    return q.step() ? q.integer(0) : 0;
  });
}

class SimClipboardContext final : public ClipboardContext {
 public:
  explicit SimClipboardContext(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<std::string> get_text() override {
    return machine_->impl().call<std::string>(
        kClipboardFacility, "GetClipboardData", "CF_UNICODETEXT", "", [](Db& db) -> OsResult<std::string> {
          // held can be set after open() has succeeded, so the context tests it again at each
          // access.
          if (is_held(db)) return std::unexpected(held_open());
          auto q = db.query("SELECT kind, content FROM clipboard WHERE k = 1");
          // For kind 'other' the content column holds a format name, which must not be handed out
          // as text.
          if (!q.step() || q.text(0) != "text")
            return std::unexpected(OsError::from_win32(kErrorNotFound, "the clipboard holds no text"));
          return q.text(1);
        });
  }

  OsResult<void> set_text(std::string_view text) override { return change("SetClipboardData", "text", text); }

  OsResult<void> clear() override { return change("EmptyClipboard", "empty", ""); }

 private:
  // Shared path of set_text and clear. A held clipboard refuses the change before anything is
  // stored, and local watches are woken only after the call has succeeded, so a refused change
  // wakes nobody.
  OsResult<void> change(std::string_view operation, std::string_view kind, std::string_view content) {
    auto result = machine_->impl().call<void>(kClipboardFacility, operation, "", "", [&](Db& db) -> OsResult<void> {
      if (is_held(db)) return std::unexpected(held_open());
      store(db, kind, content);
      return {};
    });
    if (result) local_changes().notify();
    return result;
  }

  std::shared_ptr<Machine> machine_;
};

class SimClipboardWatch final : public ClipboardWatch {
 public:
  SimClipboardWatch(std::shared_ptr<Machine> machine, std::int64_t seen) : machine_(std::move(machine)), seen_(seen) {}

  // Returns Changed once however many changes were made since the last report: with seen_ at 3 and
  // the table at 5, one call returns Changed and sets seen_ to 5. Closing takes precedence over a
  // change not yet reported.
  Wait wait_for_change(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto& local = local_changes();
    for (;;) {
      std::uint64_t generation;
      {
        std::lock_guard lock(local.mutex);
        if (closed_) return Wait::Closed;
        // The generation has to be copied before the sequence number is read. A local change made
        // after that read then differs from the copy, and the wait below ends at once instead of
        // sleeping through it.
        generation = local.generation;
      }
      // The database is read without holding the mutex, so notify() and close() are not blocked
      // meanwhile. A failed read counts as no change and is tried again until the deadline.
      if (auto now = sequence(machine_->impl()); now && *now != seen_) {
        seen_ = *now;
        return Wait::Changed;
      }
      auto now = std::chrono::steady_clock::now();
      // Testing the deadline after the read means that a zero time-out still polls once.
      if (now >= deadline) return Wait::TimedOut;
      std::unique_lock lock(local.mutex);
      // Changes by other processes do not signal this condition variable, so the wait is cut to
      // the poll interval, or to the time left if shorter. A time-out of 50 ms gives waits of
      // about 20, 20 and 10 ms.
      local.changed.wait_for(lock,
                             std::min<std::chrono::steady_clock::duration>(kClipboardPollInterval, deadline - now),
                             [&] { return closed_ || local.generation != generation; });
    }
  }

  // The flag is set under the mutex that the waiting thread tests it with, so the wake-up cannot
  // be missed. It is never cleared, so later waits return Closed too.
  void close() override {
    auto& local = local_changes();
    {
      std::lock_guard lock(local.mutex);
      closed_ = true;
    }
    local.changed.notify_all();
  }

 private:
  std::shared_ptr<Machine> machine_;
  std::int64_t seen_;
  bool closed_ = false;  // guarded by the local changes' mutex
};

class SimClipboard final : public Clipboard {
 public:
  explicit SimClipboard(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  // Opening only tests held and writes nothing to the table.
  OsResult<std::unique_ptr<ClipboardContext>> open() override {
    auto opened =
        machine_->impl().call<void>(kClipboardFacility, "OpenClipboard", "", "", [](Db& db) -> OsResult<void> {
          if (is_held(db)) return std::unexpected(held_open());
          return {};
        });
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<SimClipboardContext>(machine_);
  }

  // This does not test held, so it answers even while another program holds the clipboard. Both
  // text and an empty clipboard give false.
  OsResult<bool> holds_non_text() override {
    return machine_->impl().call<bool>(kClipboardFacility, "IsClipboardFormatAvailable", "", "",
                                       [](Db& db) -> OsResult<bool> {
                                         auto q = db.query("SELECT kind FROM clipboard WHERE k = 1");
                                         return q.step() && q.text(0) == "other";
                                       });
  }

  // The current sequence number becomes the starting point, so the watch reports only changes made
  // after this read.
  OsResult<std::unique_ptr<ClipboardWatch>> watch() override {
    auto seen = sequence(machine_->impl());
    if (!seen) return std::unexpected(seen.error());
    return std::make_unique<SimClipboardWatch>(machine_, *seen);
  }

 private:
  std::shared_ptr<Machine> machine_;
};

// Unlike SimClipboardContext::change, this ignores held, so a test can alter the content while
// programs are being refused.
OsResult<void> admin_change(Machine& machine, std::string_view kind, std::string_view content) {
  auto result = machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    store(db, kind, content);
    return {};
  });
  if (result) local_changes().notify();
  return result;
}

}  // namespace

const FacilityTables kClipboardTables{
    .facility = "clipboard",
    .create_sql = kClipboardSchema,
    .tables = kClipboardTableNames,
    .base = clipboard_base_rows,
};

std::shared_ptr<Clipboard> make_sim_clipboard(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimClipboard>(std::move(machine));
}

namespace admin {

OsResult<ClipboardContent> clipboard_content(Machine& machine) {
  return machine.impl().admin<ClipboardContent>([](Db& db) -> OsResult<ClipboardContent> {
    auto q = db.query("SELECT kind, content, sequence FROM clipboard WHERE k = 1");
    ClipboardContent c;
    if (!q.step()) return c;
    auto kind = q.text(0);
    c.kind = kind == "text"    ? ClipboardContent::Kind::Text
             : kind == "other" ? ClipboardContent::Kind::Other
                               : ClipboardContent::Kind::Empty;
    c.text = q.text(1);
    c.sequence = q.integer(2);
    return c;
  });
}

OsResult<void> set_clipboard_text(Machine& machine, const std::string& text) {
  return admin_change(machine, "text", text);
}
// The format name goes into the content column, and clipboard_content gives it back in its text
// field.
OsResult<void> set_clipboard_other(Machine& machine, const std::string& format) {
  return admin_change(machine, "other", format);
}
OsResult<void> empty_clipboard(Machine& machine) { return admin_change(machine, "empty", ""); }

// The sequence number stays as it is, so watches do not report a hold or its release as a change.
OsResult<void> hold_clipboard(Machine& machine, bool held) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.query("UPDATE clipboard SET held = ?1 WHERE k = 1").args(held ? 1 : 0).run();
    return {};
  });
}

}  // namespace admin

}  // namespace platform::sim
