/*
 * Builds the simulated Windows machine on one SQLite database in a folder, which processes opening
 * the same folder share. Opening creates the tables and seeds what is still unseeded in one
 * transaction; a database error there yields a machine that exists but answers with its
 * unavailable error. Facility calls run through Impl::call, which uses take_fault to decide on an
 * injected failure, record to journal the outcome and wait_while_held to delay the return. The
 * administrative methods run through Impl::admin instead, so they neither trigger faults nor
 * appear in the journal.
 */
#include "platform/sim/machine.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/host_process_ids.hpp"
#include "platform/socket_named_pipes.hpp"
#include "sim/facilities.hpp"
#include "sim/firmware_facility.hpp"
#include "sim/machine_impl.hpp"
#include "sim/operations.hpp"
#include "sim/unix_time.hpp"
#include "sim/wmi_events.hpp"

namespace platform::sim {

namespace {

// In faults, remaining counts the firings left: 0 is spent and -1 never runs out. A NULL pid or
// subject matches every caller or subject. AUTOINCREMENT keeps ids from being reused, so a call
// waiting for its fault to vanish cannot mistake a newer fault for it.
constexpr std::string_view kMachineSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS faults (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  facility TEXT NOT NULL, operation TEXT NOT NULL, code INTEGER NOT NULL,
  remaining INTEGER NOT NULL, pid INTEGER, subject TEXT, skip INTEGER NOT NULL DEFAULT 0,
  hold INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS journal (
  id INTEGER PRIMARY KEY AUTOINCREMENT, time_ms INTEGER NOT NULL, pid INTEGER NOT NULL,
  facility TEXT NOT NULL, operation TEXT NOT NULL, subject TEXT NOT NULL,
  detail TEXT NOT NULL, result INTEGER NOT NULL, injected INTEGER NOT NULL);
)sql";

// The journal keeps this many recent calls.
constexpr std::int64_t kJournalKeep = 50000;

// The meta key that marks a facility as seeded, such as "seeded:windows". empty_all deletes these
// by the same prefix, so both must change together.
std::string seeded_key(std::string_view facility) { return fmt::format("seeded:{}", facility); }

// Runs on every open, so each step must tolerate a database that already has its tables and rows.
void create_schema(Db& db) {
  db.exec(kMachineSchema);
  // Machine files made before faults could wait for their turn.
  bool has_skip = false;
  auto columns = db.query("SELECT name FROM pragma_table_info('faults')");
  while (columns.step()) has_skip = has_skip || columns.text(0) == "skip";
  // CREATE TABLE IF NOT EXISTS leaves an older faults table as it was, so the column is added
  // here. SQLite accepts a new NOT NULL column only with a default, and 0 lets existing faults
  // fire without waiting.
  if (!has_skip) db.exec("ALTER TABLE faults ADD COLUMN skip INTEGER NOT NULL DEFAULT 0");
  bool has_hold = false;
  auto held = db.query("SELECT name FROM pragma_table_info('faults')");
  while (held.step()) has_hold = has_hold || held.text(0) == "hold";
  if (!has_hold) db.exec("ALTER TABLE faults ADD COLUMN hold INTEGER NOT NULL DEFAULT 0");
  // Base rows are inserted straight after their tables exist and before any seeding.
  for (const auto* f : facility_tables()) {
    db.exec(f->create_sql);
    if (f->base) f->base(db);
  }
  db.query("INSERT OR IGNORE INTO meta(key, value) VALUES ('schema_version', '1')").run();
}

// The marker is kept per facility, so a facility added later gets its content in an existing
// machine while the others keep theirs. Callers run this inside a transaction, which makes the
// rows and their marker appear together.
void seed_missing(Db& db, const std::filesystem::path& dir) {
  for (const auto* f : facility_tables()) {
    auto key = seeded_key(f->facility);
    auto q = db.query("SELECT 1 FROM meta WHERE key = ?1");
    // Only the marker counts, not whether the tables hold rows: a machine emptied by clear must
    // stay empty.
    if (q.args(key).step()) continue;
    if (f->seed) f->seed(db, dir);
    db.query("INSERT INTO meta(key, value) VALUES (?1, '1')").args(key).run();
  }
}

// Also removes the seeded markers, so the caller decides what follows: reset seeds again, clear
// writes the markers back.
void empty_all(Db& db) {
  for (const auto* f : facility_tables())
    for (auto table : f->tables) db.exec(fmt::format("DELETE FROM {}", table));
  db.exec("DELETE FROM faults; DELETE FROM journal; DELETE FROM meta WHERE key LIKE 'seeded:%'");
  // A second loop, so that base rows return only once all tables are empty and no later deletion
  // can take them away.
  for (const auto* f : facility_tables())
    if (f->base) f->base(db);
}

}  // namespace

// Creating, seeding and emptying all walk this list, so a facility left out of it gets no tables.
// The array is static, which keeps the returned span valid.
std::span<const FacilityTables* const> facility_tables() {
  // Seeded in this order: files before the trust store that signs them.
  static const FacilityTables* const kAll[] = {
      &kRegistryTables,  &kSessionsTables, &kSecurityTables,       &kProcessesTables,       &kServicesTables,
      &kFilesTables,     &kTrustTables,    &kWmiEventTables,       &kServiceStartTables,    &kServiceStatusTables,
      &kBiosTables,      &kWindowTables,   &kPowerTables,          &kClipboardTables,       &kNetworkTables,
      &kProcessorTables, &kAudioTables,    &kDisplayTables,        &kObjectDirectoryTables, &kFirmwareVariablesTables,
      &kDisksTables,     &kBatteryTables,  &kKeyboardLayoutTables, &kTaskSchedulerTables,   &kWindowsUpdateTables};
  return kAll;
}

// The first non-empty choice wins, and a variable set to an empty string counts as unset. The
// first variable names the folder itself, while the others get a subfolder. The last choice
// carries the user id, for example halvarin-machine-1000, so that users sharing a temporary folder
// get separate machines.
std::filesystem::path machine_dir() {
  // NOLINTBEGIN(concurrency-mt-unsafe): nothing sets these while a machine is opened
  if (const char* d = std::getenv(kMachineDirVariable); d && *d) return d;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return std::filesystem::path(r) / "halvarin-machine";
  // NOLINTEND(concurrency-mt-unsafe)
  return std::filesystem::temp_directory_path() / fmt::format("halvarin-machine-{}", getuid());
}

// Finds the oldest matching fault that is not spent and uses up one turn of it. Needs the caller's
// lock and transaction: the changed count then commits together with the journal entry, or is
// rolled back with it.
std::optional<Machine::Impl::TakenFault> Machine::Impl::take_fault(std::string_view facility,
                                                                   std::string_view operation,
                                                                   const std::string& subject) {
  // The stored subject is the GLOB pattern and the call's subject the text, so matching is
  // case-sensitive and wildcards belong in the fault.
  auto q = db->query(R"sql(
    SELECT id, code, skip, hold FROM faults
    WHERE facility = ?1 AND operation = ?2 AND remaining <> 0
      AND (pid IS NULL OR pid = ?3) AND (subject IS NULL OR ?4 GLOB subject)
    ORDER BY id LIMIT 1)sql");
  if (!q.args(facility, operation, pid, subject).step()) return std::nullopt;
  TakenFault taken{.id = q.integer(0), .code = static_cast<Hresult>(q.integer(1)), .hold = q.integer(3) != 0};
  bool waits = q.integer(2) > 0;
  // The read ends before the same row is updated; everything needed from it has been copied out by
  // now.
  q.reset();
  // With skip 2 and remaining 1, the first two matching calls lower skip to 1 and 0 and run
  // normally, and the third takes the fault. Younger faults for the same call get no turn
  // meanwhile, because only the oldest is looked at.
  if (waits) {
    db->query("UPDATE faults SET skip = skip - 1 WHERE id = ?1").args(taken.id).run();
    return std::nullopt;
  }
  // The condition leaves -1 untouched, so an unlimited fault fires until it is cleared.
  db->query("UPDATE faults SET remaining = remaining - 1 WHERE id = ?1 AND remaining > 0").args(taken.id).run();
  return taken;
}

// Waits for the row to be deleted, not for its count to reach 0: a fault that fires once is
// already spent when its call starts waiting.
void Machine::Impl::wait_while_held(std::int64_t fault) {
  for (;;) {
    {
      // Locked for each look only, so other threads can use the machine, and clear the fault,
      // during the sleep.
      std::lock_guard lock(db_mutex);
      try {
        auto q = db->query("SELECT 1 FROM faults WHERE id = ?1");
        if (!q.args(fault).step()) return;
      } catch (const DbError&) {
        // A database that can no longer be read ends the wait, as the call would otherwise hang
        // forever.
        return;
      }
    }
    // Another process clears the faults: its change is seen on the next look.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Machine::Impl::record(std::string_view facility, std::string_view operation, const std::string& subject,
                           const std::string& detail, Hresult result, bool injected) {
  db->query(R"sql(
    INSERT INTO journal(time_ms, pid, facility, operation, subject, detail, result, injected)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8))sql")
      .args(now_ms(), pid, facility, operation, subject, detail, result, injected ? 1 : 0)
      .run();
  auto id = db->last_insert_rowid();
  // Trims only at every thousandth id. At id 51000 the rows up to 1000 go and 50000 remain; the
  // journal then grows to 50999 before the next trim.
  if (id % 1000 == 0) db->query("DELETE FROM journal WHERE id <= ?1").args(id - kJournalKeep).run();
}

OsError Machine::Impl::database_failure(const DbError& e) {
  return OsError::from_win32(kErrorInternalError, fmt::format("simulated machine: {}", e.what()));
}

Machine::Machine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is a complete type, which the unique_ptr needs to delete it.
Machine::~Machine() = default;

std::shared_ptr<Machine> Machine::open(const std::filesystem::path& dir) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->pid = own_process_id();
  try {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Thrown as a DbError so that a folder failure takes the same path as a database failure.
    if (ec) throw DbError(0, fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    impl->db = std::make_unique<Db>(dir / "machine.db");
    // The write lock is taken before the markers are read, so two processes opening the same
    // folder cannot both find a facility unseeded.
    Transaction txn(*impl->db);
    create_schema(*impl->db);
    seed_missing(*impl->db, dir);
    txn.commit();
  } catch (const DbError& e) {
    // The transaction refers to the database, but unwinding has already destroyed it and rolled it
    // back by the time the database is closed here.
    impl->db.reset();
    impl->unavailable = OsError::from_win32(
        kErrorNotReady, fmt::format("the simulated machine in {} cannot be opened: {}", dir.string(), e.what()));
  }
  // backends() calls shared_from_this, which works only for an object owned by a shared_ptr.
  return std::shared_ptr<Machine>(new Machine(std::move(impl)));
}

const std::filesystem::path& Machine::dir() const { return impl_->dir; }

const std::optional<OsError>& Machine::unavailable() const { return impl_->unavailable; }

Backends Machine::backends() {
  auto self = shared_from_this();
  // One call makes both window backends, so messages and styles come from the same pair.
  auto windows = make_sim_windows(self);
  return Backends{
      .registry = make_sim_registry(self),
      .sessions = make_sim_sessions(self),
      .security = make_sim_security(self),
      .handles = make_sim_handles(self),
      .processes = make_sim_processes(self),
      .profiles = make_sim_profiles(self),
      .files = make_sim_files(self),
      .trust = make_sim_trust(self),
      .com = make_sim_com(self),
      .wmi = make_sim_wmi(self),
      .system_directories = make_sim_system_directories(self),
      .child_processes = make_sim_child_processes(self),
      .process_table = make_sim_process_table(self),
      .process_creation = make_sim_process_creation(self),
      .service_control = make_sim_service_control(self),
      .service_dispatcher = make_sim_service_dispatcher(self),
      .window_messages = std::move(windows.messages),
      .window_styles = std::move(windows.styles),
      .keyboard_hooks = make_sim_keyboard_hooks(self),
      .power = make_sim_power(self),
      .clipboard = make_sim_clipboard(self),
      .network_adapters = make_sim_network_adapters(self),
      .processor = make_sim_processor(self),
      .virtual_memory = make_sim_virtual_memory(self),
      .audio = make_sim_audio(self),
      .display_devices = make_sim_display_devices(self),
      .object_directory = make_sim_object_directory(self),
      .task_scheduler = make_sim_task_scheduler(self),
      .windows_update = make_sim_windows_update(self),
      .computer_name = make_sim_computer_name(self),
      .disks = make_sim_disks(self),
      .batteries = make_sim_batteries(self),
      .keyboard_layouts = make_sim_keyboard_layouts(self),
      .firmware_variables = make_sim_firmware_variables(self),
      .privileges = make_sim_privileges(self),
      // Programs started on this machine find their pipes there.
      .named_pipes = make_socket_named_pipes(dir() / "pipes"),
  };
}

// Emptying and seeding share a transaction, so an error leaves the previous database content in
// place.
OsResult<void> Machine::reset() {
  return impl_->admin<void>([this](Db& db) -> OsResult<void> {
    empty_all(db);
    seed_missing(db, impl_->dir);
    return {};
  });
}

// Facilities with a marker are passed over even when their tables are empty, so seeding after
// clear adds nothing.
OsResult<void> Machine::seed() {
  return impl_->admin<void>([this](Db& db) -> OsResult<void> {
    seed_missing(db, impl_->dir);
    return {};
  });
}

OsResult<void> Machine::clear() {
  return impl_->admin<void>([](Db& db) -> OsResult<void> {
    empty_all(db);
    // Marks every facility as seeded without seeding it, or the next open would fill the machine
    // again. The plain INSERT cannot clash, since empty_all has just deleted these keys.
    for (const auto* f : facility_tables())
      db.query("INSERT INTO meta(key, value) VALUES (?1, '1')").args(seeded_key(f->facility)).run();
    return {};
  });
}

OsResult<void> Machine::inject_fault(const Fault& fault) {
  // A fault for a call that does not exist would never fire.
  if (auto known = check_operation(fault.facility, fault.operation); !known) return known;
  return impl_->admin<void>([&](Db& db) -> OsResult<void> {
    // Any negative count is stored as -1, so -5 also means unlimited, and a negative after becomes
    // 0. A count of 0 is stored but never matches.
    db.query(R"sql(INSERT INTO faults(facility, operation, code, remaining, pid, subject, skip, hold)
                   VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8))sql")
        .args(fault.facility, fault.operation, fault.code, fault.count < 0 ? -1 : fault.count, fault.pid, fault.subject,
              std::max(fault.after, 0), fault.hold ? 1 : 0)
        .run();
    return {};
  });
}

// Deleting the rows also releases the calls waiting in wait_while_held, in this process and in
// others.
OsResult<void> Machine::clear_faults() {
  return impl_->admin<void>([](Db& db) -> OsResult<void> {
    db.exec("DELETE FROM faults");
    return {};
  });
}

// Returns what is left, not what was injected: a fault injected with count 3 that fired once is
// listed with count 2. Spent rows stay in the table but are not listed.
OsResult<std::vector<Fault>> Machine::faults() {
  return impl_->admin<std::vector<Fault>>([](Db& db) -> OsResult<std::vector<Fault>> {
    std::vector<Fault> out;
    auto q = db.query(
        "SELECT id, facility, operation, code, remaining, pid, subject, skip, hold FROM faults "
        "WHERE remaining <> 0 ORDER BY id");
    while (q.step()) {
      Fault f;
      f.id = q.integer(0);
      f.facility = q.text(1);
      f.operation = q.text(2);
      f.code = static_cast<Hresult>(q.integer(3));
      f.count = static_cast<int>(q.integer(4));
      if (auto p = q.optional_integer(5)) f.pid = static_cast<Dword>(*p);
      f.subject = q.optional_text(6);
      f.after = static_cast<int>(q.integer(7));
      f.hold = q.integer(8) != 0;
      out.push_back(std::move(f));
    }
    return out;
  });
}

OsResult<std::vector<JournalEntry>> Machine::journal(const JournalQuery& query) {
  return impl_->admin<std::vector<JournalEntry>>([&](Db& db) -> OsResult<std::vector<JournalEntry>> {
    std::vector<JournalEntry> out;
    // A filter bound as NULL lets every row pass. The id bound is exclusive, so a reader that
    // passes the last id it saw gets only newer entries.
    auto q = db.query(R"sql(
          SELECT id, time_ms, pid, facility, operation, subject, detail, result, injected
          FROM journal
          WHERE id > ?1 AND (?2 IS NULL OR facility = ?2) AND (?3 IS NULL OR operation = ?3)
            AND (?4 IS NULL OR pid = ?4)
          ORDER BY id)sql");
    q.args(query.after_id, query.facility, query.operation, query.pid);
    while (q.step()) {
      out.push_back(JournalEntry{
          .id = q.integer(0),
          .time_ms = q.integer(1),
          .pid = static_cast<Dword>(q.integer(2)),
          .facility = q.text(3),
          .operation = q.text(4),
          .subject = q.text(5),
          .detail = q.text(6),
          .result = static_cast<Hresult>(q.integer(7)),
          .injected = q.integer(8) != 0,
      });
    }
    return out;
  });
}

// Ids continue from the old highest because of AUTOINCREMENT, so an after_id kept from before
// still works.
OsResult<void> Machine::clear_journal() {
  return impl_->admin<void>([](Db& db) -> OsResult<void> {
    db.exec("DELETE FROM journal");
    return {};
  });
}

std::size_t Machine::open_handles() const { return impl_->handles.size(); }

}  // namespace platform::sim
