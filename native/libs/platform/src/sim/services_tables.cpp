// The registered services of the simulated machine (SCM database). WMI reads
// them as Win32_Service; the service-control facility is built on them.
#include <filesystem>

#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

namespace {

// state: SERVICE_STOPPED 1 ... SERVICE_PAUSED 7; start_type: SERVICE_AUTO_START 2,
// SERVICE_DEMAND_START 3, SERVICE_DISABLED 4; service_type: own process 0x10,
// shared process 0x20.
constexpr std::string_view kServicesTablesSchema = R"sql(
CREATE TABLE IF NOT EXISTS services (
  name TEXT PRIMARY KEY COLLATE NOCASE, display_name TEXT NOT NULL, path_name TEXT,
  start_name TEXT, state INTEGER NOT NULL, process_id INTEGER NOT NULL DEFAULT 0,
  start_type INTEGER NOT NULL DEFAULT 3, service_type INTEGER NOT NULL DEFAULT 32,
  list_order INTEGER NOT NULL DEFAULT 0);
)sql";

// Holds the name of the table that the schema above creates. The two are separate literals handed
// over together in kServicesTables, so a table added to or renamed in the schema has to be changed
// here as well.
constexpr std::string_view kServicesTableNames[] = {"services"};

// Fills the table through one prepared INSERT, bound anew for each row. The INSERT has no conflict
// clause and name is a NOCASE primary key, so no two rows may have names that differ only in case.
void seed_services(Db& db, const std::filesystem::path&) {
  struct Seed {
    const char* name;
    const char* display;
    const char* path;
    const char* start_name;
    int state;
    int pid;
    int start_type;
  };
  // Rows in state 4 (running) carry a process id and rows in state 1 (stopped) carry 0. EventLog
  // and nsi both have 1020, as two services hosted in one shared process.
  const Seed services[] = {
      {"DcomLaunch", "DCOM Server Process Launcher", "C:\\Windows\\system32\\svchost.exe -k DcomLaunch -p",
       "LocalSystem", 4, 880, 2},
      {"Dnscache", "DNS Client", "C:\\Windows\\system32\\svchost.exe -k NetworkService -p",
       "NT AUTHORITY\\NetworkService", 4, 944, 2},
      {"EventLog", "Windows Event Log", "C:\\Windows\\System32\\svchost.exe -k LocalServiceNetworkRestricted -p",
       "NT AUTHORITY\\LocalService", 4, 1020, 2},
      {"nsi", "Network Store Interface Service", "C:\\Windows\\system32\\svchost.exe -k LocalService -p",
       "NT AUTHORITY\\LocalService", 4, 1020, 2},
      {"OneSyncSvc_4f3a1", "Sync Host_4f3a1", "C:\\Windows\\system32\\svchost.exe -k UnistackSvcGroup", nullptr, 4,
       3012, 2},
      {"ToolsHelper", "Tools Helper Service", "\"C:\\\\Program Files\\\\Common Files\\\\Tools\\\\helper.exe\"",
       "LocalSystem", 4, 2900, 2},
      {"wuauserv", "Windows Update", "C:\\Windows\\system32\\svchost.exe -k netsvcs -p", "LocalSystem", 1, 0, 3},
      {"Schedule", "Task Scheduler", "C:\\Windows\\system32\\svchost.exe -k netsvcs -p", "LocalSystem", 1, 0, 2},
  };
  // service_type is left out, so each seeded row takes the column's default of 32 (0x20, shared
  // process).
  auto add = db.query(R"sql(
    INSERT INTO services(name, display_name, path_name, start_name, state, process_id,
                         start_type, list_order)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8))sql");
  // Numbers the rows in array order: DcomLaunch gets 0 and Schedule 7, so moving an entry changes
  // its list_order.
  int order = 0;
  for (const auto& s : services) {
    // A std::string must not be built from a null pointer, so the missing account of
    // OneSyncSvc_4f3a1 becomes nullopt; start_name is a column without NOT NULL.
    std::optional<std::string> start_name = s.start_name ? std::optional<std::string>(s.start_name) : std::nullopt;
    add.args(s.name, s.display, s.path, start_name, s.state, s.pid, s.start_type, order++).run();
  }
}

}  // namespace

// The schema, names and seeding function have internal linkage, so other code reaches them through
// this object.
const FacilityTables kServicesTables{
    .facility = "services",
    .create_sql = kServicesTablesSchema,
    .tables = kServicesTableNames,
    .seed = seed_services,
};

}  // namespace platform::sim
