// Power requests, power schemes and power-setting notifications of the
// simulated machine. Scheme settings persist in the machine, as on Windows,
// so a change outlives the process that made it.
#include <fmt/format.h>

#include "platform/power.hpp"
#include "platform/utf16.hpp"
#include "platform/window_messages.hpp"
#include "sim/facilities.hpp"
#include "sim/power_tables.hpp"

namespace platform::sim {

namespace {

// Passed as the first argument of each call into the machine below; it is the same text as the
// facility field of kPowerTables, so change the two together.
constexpr std::string_view kPowerFacility = "power";

// Running this again on a machine that already has the tables leaves their rows alone, because
// each statement says IF NOT EXISTS. power_active_scheme can hold one row at most, since its
// primary key k must be 1. The AUTOINCREMENT ids are not given out again after a delete, so a
// handle kept past its row cannot come to mean a newer row.
constexpr std::string_view kPowerSchema = R"sql(
CREATE TABLE IF NOT EXISTS power_requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER NOT NULL, reason TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS power_request_counts (
  request INTEGER NOT NULL, kind INTEGER NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY (request, kind));
CREATE TABLE IF NOT EXISTS power_schemes (guid TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS power_active_scheme (
  k INTEGER PRIMARY KEY CHECK (k = 1), guid TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS power_settings (
  scheme TEXT NOT NULL, subgroup TEXT NOT NULL, setting TEXT NOT NULL,
  ac INTEGER NOT NULL, dc INTEGER NOT NULL, PRIMARY KEY (scheme, subgroup, setting));
CREATE TABLE IF NOT EXISTS power_notifications (
  id INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER NOT NULL, kind INTEGER NOT NULL,
  recipient INTEGER NOT NULL, setting TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS service_power_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER NOT NULL, recipient INTEGER NOT NULL,
  event_type INTEGER NOT NULL, data BLOB);
)sql";

// Names the seven tables that kPowerSchema creates. Both lists are handed on through kPowerTables,
// so a table added to the schema or dropped from it has to change here as well.
constexpr std::string_view kPowerTableNames[] = {"power_requests",      "power_request_counts", "power_schemes",
                                                 "power_active_scheme", "power_settings",       "power_notifications",
                                                 "service_power_events"};

// SQLite compares these GUIDs as text, case included, with what guid_text returns for a caller's
// Guid. They must therefore keep its spelling, or lookups of the seeded rows would miss.
constexpr std::string_view kBalanced = "381b4222-f694-41f0-9685-ff5bb260df2e";
constexpr std::string_view kHighPerformance = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
constexpr std::string_view kPowerSaver = "a1841308-3541-4fab-bc81-f71556f20b4a";
// The three seeded actions are stored under this subgroup. It is part of the key of
// power_settings, so reading one of them with a different subgroup finds no row.
constexpr std::string_view kButtonSubgroup = "4f971e89-eebd-4455-a8de-9e59040e7347";
constexpr std::string_view kLidAction = "5ca83367-6e45-459f-a27b-476b1d01c936";
constexpr std::string_view kPowerButtonAction = "7648efa3-dd9c-4e3e-b566-50f929386280";
constexpr std::string_view kSleepButtonAction = "96996bc0-ad50-47ec-923b-6f41874dd9eb";

// Makes notification ids start above 0x30030: SQLite gives an AUTOINCREMENT table the number after
// its entry in sqlite_sequence, so the first registration gets 0x30031. The NOT EXISTS test is
// what keeps a second run from adding another entry or winding the counter back, as
// sqlite_sequence has no unique key for OR IGNORE to act on. The table sqlite_sequence exists once
// an AUTOINCREMENT table has been created, so the schema must come first.
void power_base_rows(Db& db) {
  db.exec(R"sql(
    INSERT OR IGNORE INTO sqlite_sequence(name, seq) SELECT 'power_notifications', 0x30030
      WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'power_notifications');
  )sql");
}

// The three schemes of Windows 11, Balanced active; the lid and the sleep
// button sleep (1), the power button shuts down (3).
void seed(Db& db, const std::filesystem::path&) {
  const std::pair<std::string_view, std::string_view> schemes[] = {
      {kBalanced, "Balanced"}, {kHighPerformance, "High performance"}, {kPowerSaver, "Power saver"}};
  for (auto [guid, name] : schemes) {
    // OR IGNORE, here and in the inserts below, keeps rows that are already there, so seeding
    // again does not undo a scheme or setting that a program has changed.
    db.query("INSERT OR IGNORE INTO power_schemes(guid, name) VALUES (?1, ?2)").args(guid, name).run();
    // Gives nine rows, three actions for each of three schemes. The parameter ?4 fills both ac and
    // dc, so a lid action of 1 applies on mains and on battery alike.
    for (auto [setting, action] : {std::pair{kLidAction, 1}, {kPowerButtonAction, 3}, {kSleepButtonAction, 1}})
      db.query("INSERT OR IGNORE INTO power_settings(scheme, subgroup, setting, ac, dc) VALUES (?1, ?2, ?3, ?4, ?4)")
          .args(guid, kButtonSubgroup, setting, action)
          .run();
  }
  db.query("INSERT OR IGNORE INTO power_active_scheme(k, guid) VALUES (1, ?1)").args(kBalanced).run();
}

// Builds the text that read_index and write_index report for a setting, as scheme, backslash,
// setting. The subgroup is left out, so it cannot be told from this text.
std::string setting_subject(const Guid& scheme, const Guid& setting) {
  return fmt::format("{}\\{}", guid_text(scheme), guid_text(setting));
}

// Keeps no power state of its own: what its methods change lives in the machine's tables and
// handle table. Arguments are checked inside the callback given to call, so a refused request
// still goes through call under its Windows name. Paired operations share change_request,
// read_index and write_index and differ in the name and the sign or column they pass.
class SimPower final : public Power {
 public:
  explicit SimPower(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<Handle> power_create_request(const ReasonContext& context) override {
    auto& m = machine_->impl();
    // A null reason becomes empty text here so that the text for call can be built. The callback
    // still tests the original pointer and refuses null.
    std::u16string_view reason = context.simple_reason_string ? context.simple_reason_string : u"";
    return m.call<Handle>(
        kPowerFacility, "PowerCreateRequest", from_utf16_lossy(reason), "", [&](Db& db) -> OsResult<Handle> {
          // The flags are compared as a whole and not bit by bit, so a simple-string flag combined
          // with another one is refused too.
          if (context.version != kPowerRequestContextVersion || context.flags != kPowerRequestContextSimpleString ||
              !context.simple_reason_string)
            return os_fail(kErrorInvalidParameter);
          db.query("INSERT INTO power_requests(pid, reason) VALUES (?1, ?2)").args(m.pid, to_wtf8(reason)).run();
          // The handle comes from the process's handle table and wraps the row id. change_request
          // gets from the handle back to the row through this PowerRequestObject.
          return Handle{m.handles.add(PowerRequestObject{db.last_insert_rowid()})};
        });
  }

  OsResult<void> power_set_request(Handle request, Dword type) override {
    return change_request("PowerSetRequest", request, type, +1);
  }
  OsResult<void> power_clear_request(Handle request, Dword type) override {
    return change_request("PowerClearRequest", request, type, -1);
  }

  OsResult<Guid> power_get_active_scheme(Handle root_key) override {
    auto& m = machine_->impl();
    return m.call<Guid>(kPowerFacility, "PowerGetActiveScheme", "", "", [&](Db& db) -> OsResult<Guid> {
      // A root key other than zero is refused by each scheme and setting method before it touches
      // a table.
      if (root_key.value != 0) return os_fail(kErrorInvalidParameter);
      auto q = db.query("SELECT guid FROM power_active_scheme WHERE k = 1");
      // A missing row and a row whose text is no GUID give different errors: file not found for
      // the first, invalid data for the second.
      if (!q.step()) return os_fail(kErrorFileNotFound);
      auto scheme = parse_guid(q.text(0));
      if (!scheme) return os_fail(kErrorInvalidData);
      return *scheme;
    });
  }

  OsResult<void> power_set_active_scheme(Handle root_key, const Guid& scheme) override {
    auto& m = machine_->impl();
    return m.call<void>(kPowerFacility, "PowerSetActiveScheme", guid_text(scheme), "", [&](Db& db) -> OsResult<void> {
      if (root_key.value != 0) return os_fail(kErrorInvalidParameter);
      // The active scheme has no foreign key to power_schemes, so this check is what keeps an
      // unknown GUID from becoming active.
      if (!db.query("SELECT 1 FROM power_schemes WHERE guid = ?1").args(guid_text(scheme)).step())
        return os_fail(kErrorFileNotFound);
      // Since k is 1 here as in the seed, the insert replaces the previous choice and never adds a
      // second row.
      db.query("INSERT OR REPLACE INTO power_active_scheme(k, guid) VALUES (1, ?1)").args(guid_text(scheme)).run();
      return {};
    });
  }

  OsResult<Dword> power_read_ac_value_index(Handle root_key, const Guid& scheme, const Guid& subgroup,
                                            const Guid& setting) override {
    return read_index("PowerReadACValueIndex", "ac", root_key, scheme, subgroup, setting);
  }
  OsResult<Dword> power_read_dc_value_index(Handle root_key, const Guid& scheme, const Guid& subgroup,
                                            const Guid& setting) override {
    return read_index("PowerReadDCValueIndex", "dc", root_key, scheme, subgroup, setting);
  }
  OsResult<void> power_write_ac_value_index(Handle root_key, const Guid& scheme, const Guid& subgroup,
                                            const Guid& setting, Dword value) override {
    return write_index("PowerWriteACValueIndex", "ac", root_key, scheme, subgroup, setting, value);
  }
  OsResult<void> power_write_dc_value_index(Handle root_key, const Guid& scheme, const Guid& subgroup,
                                            const Guid& setting, Dword value) override {
    return write_index("PowerWriteDCValueIndex", "dc", root_key, scheme, subgroup, setting, value);
  }

  OsResult<Handle> register_power_setting_notification(Handle recipient, const Guid& setting, Dword flags) override {
    auto& m = machine_->impl();
    return m.call<Handle>(
        kPowerFacility, "RegisterPowerSettingNotification", guid_text(setting),
        fmt::format("{} {}", flags == kDeviceNotifyServiceHandle ? "service" : "window", recipient.value),
        [&](Db& db) -> OsResult<Handle> {
          if (flags != kDeviceNotifyWindowHandle && flags != kDeviceNotifyServiceHandle)
            return os_fail(kErrorInvalidParameter);
          if (recipient.value == 0) return os_fail(kErrorInvalidHandle);
          // A window recipient must exist in the windows table at this moment. A service handle is
          // stored after the zero test alone.
          if (flags == kDeviceNotifyWindowHandle && !db.query("SELECT 1 FROM windows WHERE hwnd = ?1")
                                                         .args(static_cast<std::int64_t>(recipient.value))
                                                         .step())
            return os_fail(kErrorInvalidWindowHandle);
          db.query("INSERT INTO power_notifications(pid, kind, recipient, setting) VALUES (?1, ?2, ?3, ?4)")
              .args(m.pid, flags, static_cast<std::int64_t>(recipient.value), guid_text(setting))
              .run();
          // The row id itself is the handle, without an entry in the handle table. That is why
          // unregistering works on the table directly.
          return Handle{static_cast<std::uint64_t>(db.last_insert_rowid())};
        });
  }

  OsResult<void> unregister_power_setting_notification(Handle notification) override {
    auto& m = machine_->impl();
    return m.call<void>(kPowerFacility, "UnregisterPowerSettingNotification", fmt::format("{}", notification.value), "",
                        [&](Db& db) -> OsResult<void> {
                          // Matching on pid as well as id means a process can end its own
                          // registrations but not those of another. A wrong id, a foreign one and
                          // one already removed all change no row and end as an invalid handle.
                          db.query("DELETE FROM power_notifications WHERE id = ?1 AND pid = ?2")
                              .args(static_cast<std::int64_t>(notification.value), m.pid)
                              .run();
                          if (db.changes() == 0) return os_fail(kErrorInvalidHandle);
                          return {};
                        });
  }

 private:
  // Adds delta to the count kept for one request and one kind. Two sets and one clear leave 1, so
  // the request still holds; a second clear leaves 0, and a third would give -1 and is refused. A
  // row that has reached 0 stays until end_power_request removes it.
  OsResult<void> change_request(std::string_view operation, Handle request, Dword type, int delta) {
    auto& m = machine_->impl();
    // Looked up before call because the reported text needs the request id. For a bad handle that
    // text says request 0, and the callback then fails.
    auto object = m.handles.get<PowerRequestObject>(request.value);
    return m.call<void>(
        kPowerFacility, operation, fmt::format("request {}", object ? object->request : 0),
        fmt::format("kind {}", type), [&](Db& db) -> OsResult<void> {
          if (!object) return os_fail(kErrorInvalidHandle);
          if (type > kPowerRequestExecutionRequired) return os_fail(kErrorInvalidParameter);
          auto q = db.query("SELECT count FROM power_request_counts WHERE request = ?1 AND kind = ?2");
          std::int64_t count = q.args(object->request, type).step() ? q.integer(0) : 0;
          // Ends the read before the same row is written; count has already been copied out.
          q.reset();
      // Clearing a request that is not set fails, as on Windows.
          if (count + delta < 0) return os_fail(kErrorInvalidParameter);
          db.query("INSERT OR REPLACE INTO power_request_counts(request, kind, count) VALUES (?1, ?2, ?3)")
              .args(object->request, type, count + delta)
              .run();
          return {};
        });
  }

  // Reads one column of one setting. An unknown scheme, subgroup or setting gives the same
  // file-not-found error, because in each case no row matches the three-part key.
  OsResult<Dword> read_index(std::string_view operation, std::string_view column, Handle root_key, const Guid& scheme,
                             const Guid& subgroup, const Guid& setting) {
    auto& m = machine_->impl();
    return m.call<Dword>(
        kPowerFacility, operation, setting_subject(scheme, setting), "", [&](Db& db) -> OsResult<Dword> {
          if (root_key.value != 0) return os_fail(kErrorInvalidParameter);
          // A column name cannot be bound as a parameter, so it is put into the SQL text. Keep
          // passing fixed literals here, as the public methods do with "ac" and "dc".
          auto q = db.query(fmt::format(
              "SELECT {} FROM power_settings WHERE scheme = ?1 AND subgroup = ?2 AND setting = ?3", column));
          if (!q.args(guid_text(scheme), guid_text(subgroup), guid_text(setting)).step())
            return os_fail(kErrorFileNotFound);
          return static_cast<Dword>(q.integer(0));
        });
  }

  // Checks that the scheme exists but not the subgroup or the setting, so writing a setting nobody
  // has stored before creates its row.
  OsResult<void> write_index(std::string_view operation, std::string_view column, Handle root_key, const Guid& scheme,
                             const Guid& subgroup, const Guid& setting, Dword value) {
    auto& m = machine_->impl();
    return m.call<void>(kPowerFacility, operation, setting_subject(scheme, setting), fmt::format("value {}", value),
                        [&](Db& db) -> OsResult<void> {
                          if (root_key.value != 0) return os_fail(kErrorInvalidParameter);
                          if (!db.query("SELECT 1 FROM power_schemes WHERE guid = ?1").args(guid_text(scheme)).step())
                            return os_fail(kErrorFileNotFound);
                          // An existing row changes in the named column alone: writing ac 0 over
                          // ac 1, dc 1 leaves ac 0, dc 1. A new row takes the value in both
                          // columns, as neither may be null, so writing ac 5 first makes dc read 5
                          // as well.
                          db.query(fmt::format(R"sql(
        INSERT INTO power_settings(scheme, subgroup, setting, ac, dc) VALUES (?1, ?2, ?3, ?4, ?4)
        ON CONFLICT (scheme, subgroup, setting) DO UPDATE SET {} = ?4)sql",
                                               column))
                              .args(guid_text(scheme), guid_text(subgroup), guid_text(setting), value)
                              .run();
                          return {};
                        });
  }

  // Shared ownership keeps the machine alive as long as this object, which the references taken
  // from impl() rely on.
  std::shared_ptr<Machine> machine_;
};

}  // namespace

// Both deletes are needed: the schema declares no foreign key, so removing the request alone would
// leave its counts behind.
void end_power_request(Db& db, std::int64_t request) {
  db.query("DELETE FROM power_request_counts WHERE request = ?1").args(request).run();
  db.query("DELETE FROM power_requests WHERE id = ?1").args(request).run();
}

// A const object at namespace scope is private to its source file unless declared extern first.
// The declaration in power_tables.hpp does that, so its include must stay. The fields have to
// follow the order in which FacilityTables declares them.
const FacilityTables kPowerTables{
    .facility = "power",
    .create_sql = kPowerSchema,
    .tables = kPowerTableNames,
    .base = power_base_rows,
    .seed = seed,
};

// SimPower sits in the unnamed namespace, so other source files obtain it here and see it as a
// Power.
std::shared_ptr<Power> make_sim_power(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimPower>(std::move(machine));
}

}  // namespace platform::sim
