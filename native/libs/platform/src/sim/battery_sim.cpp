// The batteries of the simulated machine: an exam notebook's one battery by
// default; or, when switched to the host, this host's power supplies.
#include <fmt/format.h>

#include "linux/host_battery.hpp"
#include "platform/sim/battery_admin.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kBatteryFacility = "battery";

// An unreadable battery still needs both energy values, as those columns are NOT NULL; a NULL in
// unreadable marks one that can be read. The CHECK holds battery_source to a single row with id 1.
constexpr std::string_view kBatterySchema = R"sql(
CREATE TABLE IF NOT EXISTS batteries (
  list_order INTEGER PRIMARY KEY, energy REAL NOT NULL, energy_full REAL NOT NULL, state TEXT NOT NULL,
  unreadable INTEGER);
CREATE TABLE IF NOT EXISTS battery_source (id INTEGER PRIMARY KEY CHECK (id = 1), host INTEGER NOT NULL);
)sql";

constexpr std::string_view kBatteryTableNames[] = {"batteries", "battery_source"};

// No row counts the same as a stored 0: the table starts empty, since seeding never writes to it,
// and the short circuit reads the column only once step() has found a row.
bool battery_host_source(Db& db) {
  auto q = db.query("SELECT host FROM battery_source WHERE id = 1");
  return q.step() && q.integer(0) != 0;
}

std::vector<admin::SimBattery> read_batteries(Db& db) {
  std::vector<admin::SimBattery> out;
  auto q = db.query("SELECT energy, energy_full, state, unreadable FROM batteries ORDER BY list_order");
  while (q.step()) {
    admin::SimBattery b;
    b.energy = std::stod(q.text(0));
    b.energy_full = std::stod(q.text(1));
    // A state name missing from kStateNames doesn't fail the read; the battery comes back as
    // Unknown.
    b.state = admin::battery_state_from_name(q.text(2)).value_or(BatteryState::Unknown);
    if (auto code = q.optional_integer(3)) b.unreadable = static_cast<Hresult>(*code);
    out.push_back(b);
  }
  return out;
}

// Replaces the whole table, so an empty list leaves a machine without batteries. Positions count
// up from 1, which is what lets read_batteries return the list in the order given here.
void write_batteries(Db& db, const std::vector<admin::SimBattery>& list) {
  db.exec("DELETE FROM batteries");
  auto add = db.query(
      "INSERT INTO batteries(list_order, energy, energy_full, state, unreadable) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  int order = 0;
  for (const auto& b : list) {
    std::optional<std::int64_t> code;
    if (b.unreadable) code = static_cast<std::int64_t>(*b.unreadable);
    // The energies are bound as text; the REAL columns' affinity turns them back into numbers.
    add.args(++order, fmt::format("{}", b.energy), fmt::format("{}", b.energy_full),
             std::string(admin::battery_state_name(b.state)), code);
    add.run();
  }
}

// An exam notebook on its battery at 80 percent.
void seed_batteries(Db& db, const std::filesystem::path&) {
  write_batteries(db, {admin::SimBattery{40.0, 50.0, BatteryState::Discharging, std::nullopt}});
}

class SimBatteries final : public Batteries {
 public:
  explicit SimBatteries(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  // Touches no table: the lambda succeeds at once, so an error can only come from call() itself.
  OsResult<void> create_manager() override {
    return machine_->impl().call<void>(kBatteryFacility, "CreateManager", "", "",
                                       [](Db&) -> OsResult<void> { return {}; });
  }

  OsResult<std::vector<OsResult<BatteryInfo>>> batteries() override {
    using Out = std::vector<OsResult<BatteryInfo>>;
    return machine_->impl().call<Out>(kBatteryFacility, "EnumerateBatteries", "", "", [](Db& db) -> OsResult<Out> {
      // The switch is looked up on each enumeration, so a change takes effect at the next one.
      // While it is on, the stored rows are ignored but kept.
      if (battery_host_source(db)) return linux_host::host_batteries();
      Out out;
      for (const auto& b : read_batteries(db)) {
        // The error takes the battery's place in the list instead of failing the call: with two
        // rows and the second unreadable, the caller gets two entries, a value and an error.
        if (b.unreadable) out.push_back(std::unexpected(OsError(*b.unreadable)));
        else out.push_back(BatteryInfo{b.energy, b.energy_full, b.state});
      }
      return out;
    });
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

const FacilityTables kBatteryTables{
    .facility = "battery",
    .create_sql = kBatterySchema,
    .tables = kBatteryTableNames,
    .seed = seed_batteries,
};

std::shared_ptr<Batteries> make_sim_batteries(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimBatteries>(std::move(machine));
}

}  // namespace platform::sim

namespace platform::sim::admin {

namespace {
// Used in both directions, and the names are what the state column stores: after renaming one,
// rows written earlier would read as Unknown.
constexpr std::pair<BatteryState, const char*> kStateNames[] = {{BatteryState::Unknown, "unknown"},
                                                                {BatteryState::Charging, "charging"},
                                                                {BatteryState::Discharging, "discharging"},
                                                                {BatteryState::Empty, "empty"},
                                                                {BatteryState::Full, "full"}};
}

const char* battery_state_name(BatteryState state) {
  for (const auto& [s, name] : kStateNames)
    if (s == state) return name;
  return "unknown";
}

// The match is exact, including case: "full" gives Full, while "Full" gives nothing.
std::optional<BatteryState> battery_state_from_name(std::string_view name) {
  for (const auto& [s, n] : kStateNames)
    if (name == n) return s;
  return std::nullopt;
}

// Returns the stored rows even while the host's batteries are switched on.
OsResult<std::vector<SimBattery>> batteries(Machine& machine) {
  using Out = std::vector<SimBattery>;
  return machine.impl().admin<Out>([](Db& db) -> OsResult<Out> { return read_batteries(db); });
}

// Leaves the host switch alone, so a new list shows up in enumeration only while that is off.
OsResult<void> set_batteries(Machine& machine, const std::vector<SimBattery>& list) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    write_batteries(db, list);
    return {};
  });
}

OsResult<void> use_host_batteries(Machine& machine, bool on) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    // The fixed id makes repeated calls overwrite the one row; switching off stores 0 and doesn't
    // delete it.
    db.query("INSERT OR REPLACE INTO battery_source(id, host) VALUES (1, ?1)").bind(1, on ? 1 : 0).run();
    return {};
  });
}

}  // namespace platform::sim::admin
