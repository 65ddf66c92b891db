// The Windows Update Agent of the simulated machine: whether its automatic
// updates are paused.
#include "platform/sim/windows_update_admin.hpp"
#include "sim/com_apartment.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kWindowsUpdateFacility = "windows_update";

// The check on id allows a single row, so the paused state belongs to the whole machine and not to
// a handle.
constexpr std::string_view kWindowsUpdateSchema = R"sql(
CREATE TABLE IF NOT EXISTS automatic_updates (
  id INTEGER PRIMARY KEY CHECK (id = 1), paused INTEGER NOT NULL);
)sql";

constexpr std::string_view kWindowsUpdateTableNames[] = {"automatic_updates"};

// Updates start out not paused. Running this again keeps a stored pause, because an existing row
// is left alone. The row must exist before a pause or resume: those are plain updates, which
// change nothing on an empty table and still succeed.
void update_base_rows(Db& db) { db.exec("INSERT OR IGNORE INTO automatic_updates(id, paused) VALUES (1, 0)"); }

// A missing row reads as not paused. The reset ends the read, so the caller's body may go on to
// write the table.
bool paused_now(Db& db) {
  auto q = db.query("SELECT paused FROM automatic_updates WHERE id = 1");
  bool paused = q.step() && q.integer(0) != 0;
  q.reset();
  return paused;
}

// A handle only gives access; the state behind it is the shared row. A pause through one handle is
// therefore seen through the others and by the admin functions, and it outlasts the handle's
// release.
class SimWindowsUpdate final : public WindowsUpdate {
 public:
  explicit SimWindowsUpdate(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<Handle> create_automatic_updates() override {
    auto& m = machine_->impl();
    return m.call<Handle>(kWindowsUpdateFacility, "CoCreateInstance", "AutomaticUpdates", "",
                          [&](Db&) -> OsResult<Handle> {
                            // The calling thread must have entered a COM apartment first. The
                            // failure is an HRESULT, unlike the Win32 codes of the other methods,
                            // which check the handle but not the apartment. Each success adds an
                            // object that the caller gives back through release.
                            if (!thread_in_com_apartment()) return std::unexpected(OsError(kCoENotInitialized));
                            return Handle{m.handles.add(AutomaticUpdatesObject{})};
                          });
  }

  OsResult<void> pause(Handle automatic_updates) override {
    return set(automatic_updates, "IAutomaticUpdates::Pause", true);
  }

  OsResult<void> resume(Handle automatic_updates) override {
    return set(automatic_updates, "IAutomaticUpdates::Resume", false);
  }

  OsResult<bool> paused(Handle automatic_updates) override {
    auto& m = machine_->impl();
    return m.call<bool>(kWindowsUpdateFacility, "AutomaticUpdatesPaused", "", "", [&](Db& db) -> OsResult<bool> {
      if (!m.handles.get<AutomaticUpdatesObject>(automatic_updates.value)) return os_fail(kErrorInvalidHandle);
      return paused_now(db);
    });
  }

  // Removes the object at once, with no count of references, so one release ends the handle.
  OsResult<void> release(Handle automatic_updates) override {
    auto& m = machine_->impl();
    return m.call<void>(kWindowsUpdateFacility, "IUnknown::Release", "", "", [&](Db&) -> OsResult<void> {
      if (!m.handles.remove<AutomaticUpdatesObject>(automatic_updates.value)) return os_fail(kErrorInvalidHandle);
      return {};
    });
  }

 private:
  // Shared by pause and resume, which differ in the value and in the operation name handed to
  // call. Pausing while already paused succeeds and changes nothing.
  OsResult<void> set(Handle automatic_updates, std::string_view operation, bool paused) {
    auto& m = machine_->impl();
    return m.call<void>(kWindowsUpdateFacility, operation, "", "", [&](Db& db) -> OsResult<void> {
      if (!m.handles.get<AutomaticUpdatesObject>(automatic_updates.value)) return os_fail(kErrorInvalidHandle);
      db.query("UPDATE automatic_updates SET paused = ?1 WHERE id = 1").args(paused ? 1 : 0).run();
      return {};
    });
  }

  std::shared_ptr<Machine> machine_;
};

}  // namespace

const FacilityTables kWindowsUpdateTables{
    .facility = "windows_update",
    .create_sql = kWindowsUpdateSchema,
    .tables = kWindowsUpdateTableNames,
    .base = update_base_rows,
};

std::shared_ptr<WindowsUpdate> make_sim_windows_update(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimWindowsUpdate>(std::move(machine));
}

}  // namespace platform::sim

namespace platform::sim::admin {

// Reads the row directly, needing neither a handle nor an apartment.
OsResult<bool> updates_paused(Machine& machine) {
  return machine.impl().admin<bool>([](Db& db) -> OsResult<bool> { return paused_now(db); });
}

// Writes the same row as set but through admin, so it is not an operation of the simulated
// program.
OsResult<void> set_updates_paused(Machine& machine, bool paused) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.query("UPDATE automatic_updates SET paused = ?1 WHERE id = 1").args(paused ? 1 : 0).run();
    return {};
  });
}

}  // namespace platform::sim::admin
