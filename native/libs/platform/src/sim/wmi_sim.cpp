// WMI on the simulated machine: the namespace ROOT\CIMV2 with the classes
// Win32_Service (the services table), Win32_Process (the process table) and
// Win32_Bios (the bios table), and process creation events (wmi_events.cpp).
#include <cctype>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "platform/sim/wmi_admin.hpp"
#include "platform/utf16.hpp"
#include "sim/bios_rows.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/process_rows.hpp"
#include "sim/registry_store.hpp"
#include "sim/wmi_events.hpp"
#include "sim/wql.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kWmiFacility = "wmi";
constexpr Hresult kSimWbemEInvalidNamespace = static_cast<Hresult>(0x8004100E);

using Row = std::vector<std::pair<std::u16string, WmiValue>>;

std::u16string u16(std::string_view s) { return to_utf16(s); }

// A NULL column becomes std::monostate. In matches() that equals no integer, boolean or text
// literal, so a condition on such a property drops the row.
WmiValue row_text_or_null(const std::optional<std::string>& s) {
  if (!s) return std::monostate{};
  return u16(*s);
}

// The state number is the index into the table: 4 gives "Running". The range test comes before the
// lookup, so 0, negative numbers and anything above 7 give "Unknown" instead of reading outside
// the array.
std::string_view state_text(std::int64_t state) {
  static constexpr std::string_view kStates[] = {"Unknown", "Stopped",          "Start Pending", "Stop Pending",
                                                 "Running", "Continue Pending", "Pause Pending", "Paused"};
  return state >= 1 && state <= 7 ? kStates[state] : kStates[0];
}

using admin::cim_datetime;

// The numbers passed to q.text() and its siblings are positions in the SELECT list, counted from
// 0. A column inserted in the middle shifts those after it, so add new ones at the end or
// renumber.
std::vector<Row> service_rows(Db& db) {
  std::vector<Row> out;
  auto q = db.query(R"sql(SELECT name, display_name, path_name, start_name, state, process_id,
                                 start_type FROM services ORDER BY list_order, name)sql");
  static constexpr std::string_view kStartModes[] = {"Boot", "System", "Auto", "Manual", "Disabled"};
  while (q.step()) {
    // Read once because it is both range-checked and used as an index: 2 gives "Auto", 7 gives
    // "Unknown".
    auto start_type = q.integer(6);
    out.push_back({
        {u"Name", u16(q.text(0))},
        {u"DisplayName", u16(q.text(1))},
        {u"PathName", row_text_or_null(q.optional_text(2))},
        {u"StartName", row_text_or_null(q.optional_text(3))},
        {u"State", u16(state_text(q.integer(4)))},
        {u"ProcessId", q.integer(5)},
        {u"StartMode", u16(start_type >= 0 && start_type <= 4 ? kStartModes[start_type] : "Unknown")},
    });
  }
  return out;
}

std::vector<Row> process_rows(Db& db) {
  // Has to run before the SELECT, so that the rows it removes are not reported.
  drop_ended_real_processes(db);
  std::vector<Row> out;
  auto q = db.query(R"sql(SELECT pid, parent_pid, exe_name, image_path, session_id, start_time,
                                 command_line FROM processes ORDER BY list_order, pid)sql");
  while (q.step()) {
    // Kept in a variable because it fills two properties: ProcessId as an integer, and __Path,
    // where pid 42 ends in Handle="42". __Path is an ordinary entry of the row, so SELECT *
    // returns it too.
    auto pid = q.integer(0);
    out.push_back({
        {u"ProcessId", pid},
        {u"ParentProcessId", q.integer(1)},
        {u"Name", u16(q.text(2))},
        {u"ExecutablePath", row_text_or_null(q.optional_text(3))},
        {u"SessionId", q.integer(4)},
        {u"CreationDate", u16(cim_datetime(q.integer(5)))},
        {u"CommandLine", row_text_or_null(q.optional_text(6))},
        {u"__Path", u16(fmt::format("\\\\HV-EXAM-PC\\root\\cimv2:Win32_Process.Handle=\"{}\"", pid))},
    });
  }
  return out;
}

bool same_name(std::u16string_view a, std::string_view b) { return reg::same_name(from_utf16_lossy(a), b); }

// The pointer refers into `row`, so it is valid only while the row lives and is not changed. Null
// means that the class has no such property.
const WmiValue* property_of(const Row& row, std::string_view name) {
  for (const auto& [n, v] : row)
    if (same_name(n, name)) return &v;
  return nullptr;
}

// The type of the literal picks the comparison and nothing is converted: ProcessId = 4 can match,
// ProcessId = '4' matches no row, because the row holds an integer. An unknown property makes the
// condition false rather than an error.
bool matches(const Row& row, const WqlCondition& c) {
  const WmiValue* v = property_of(row, c.property);
  if (!v) return false;
  if (auto* n = std::get_if<std::int64_t>(&c.value)) {
    auto* have = std::get_if<std::int64_t>(v);
    return have && *have == *n;
  }
  if (auto* b = std::get_if<bool>(&c.value)) {
    auto* have = std::get_if<bool>(v);
    return have && *have == *b;
  }
  // The integer and boolean cases have returned by now, so the literal must hold a string and
  // std::get cannot throw.
  auto* have = std::get_if<std::u16string>(v);
  return have && reg::same_name(from_utf16_lossy(*have), std::get<std::string>(c.value));
}

// Builds the complete rows of the class first, then filters them by the conditions, then cuts them
// down to the selected properties. A condition may therefore name a property that is not selected.
OsResult<std::vector<WmiObject>> run_query(Db& db, const WqlQuery& query) {
  std::vector<Row> rows;
  if (reg::same_name(query.class_name, "Win32_Service")) {
    rows = service_rows(db);
  } else if (reg::same_name(query.class_name, "Win32_Process")) {
    rows = process_rows(db);
  } else if (reg::same_name(query.class_name, "Win32_Bios")) {
    rows = bios_rows(db);
  } else {
    return std::unexpected(OsError(kWbemEInvalidClass));
  }
  std::vector<WmiObject> out;
  for (const auto& row : rows) {
    bool keep = true;
    // The conditions are joined by AND; without a WHERE clause the list is empty and the row
    // stays.
    for (const auto& c : query.conditions) keep = keep && matches(row, c);
    if (!keep) continue;
    WmiObject object;
    // An empty list is how parse_wql passes on "*", so the row is copied whole.
    if (query.properties.empty()) {
      object.properties = row;
    } else {
      for (const auto& p : query.properties) {
        auto* v = property_of(row, p);
        // Unlike an unknown property in a condition, an unknown one in the SELECT list fails the
        // whole query, and objects already collected are dropped.
        if (!v) return std::unexpected(OsError(kWbemEInvalidQuery));
        // Goes through the row again to get the name as the row spells it, not as the query does.
        // The result follows the order of the SELECT list.
        for (const auto& [n, value] : row)
          if (same_name(n, p)) object.properties.emplace_back(n, value);
      }
    }
    out.push_back(std::move(object));
  }
  return out;
}

// Keeps no state of its own besides the machine: connections are entries in the machine's handle
// table. Connecting, querying and releasing run inside Impl::call, which gets the operation name
// and its text; the notification methods hand over directly to the functions of wmi_events.hpp.
class SimWmi final : public Wmi {
 public:
  explicit SimWmi(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<Handle> connect_server(std::u16string_view name_space) override {
    auto& m = machine_->impl();
    auto text = from_utf16_lossy(name_space);
    return m.call<Handle>(kWmiFacility, "ConnectServer", text, "", [&](Db&) -> OsResult<Handle> {
      if (!reg::same_name(text, "ROOT\\CIMV2")) return std::unexpected(OsError(kSimWbemEInvalidNamespace));
      // The handle entry stores the namespace as the caller spelled it, although the check above
      // used the converted text.
      return Handle{m.handles.add(WmiServicesObject{std::u16string(name_space)})};
    });
  }

  OsResult<std::vector<WmiObject>> exec_query(Handle services, std::u16string_view query) override {
    auto& m = machine_->impl();
    auto text = from_utf16_lossy(query);
    using Out = std::vector<WmiObject>;
    return m.call<Out>(kWmiFacility, "ExecQuery", text, "", [&](Db& db) -> OsResult<Out> {
      // The handle is checked before the query is parsed, so a bad handle together with a
      // malformed query reports kErrorInvalidHandle.
      if (!m.handles.get<WmiServicesObject>(services.value)) return os_fail(kErrorInvalidHandle);
      auto parsed = parse_wql(text);
      if (!parsed) return std::unexpected(OsError(kWbemEInvalidQuery));
      return run_query(db, *parsed);
    });
  }

  OsResult<void> release_services(Handle services) override {
    auto& m = machine_->impl();
    return m.call<void>(kWmiFacility, "Release", "", "", [&](Db&) -> OsResult<void> {
      // The removal is also the validity check: a value that is not a services handle in the table
      // fails with kErrorInvalidHandle.
      if (!m.handles.remove<WmiServicesObject>(services.value)) return os_fail(kErrorInvalidHandle);
      return {};
    });
  }

  OsResult<Handle> exec_notification_query(Handle services, std::u16string_view query, Dword flags) override {
    return open_event_enumerator(machine_->impl(), services, query, flags);
  }

  OsResult<std::optional<WmiObject>> next_object(Handle enumerator, Dword timeout_ms) override {
    return next_event(machine_->impl(), enumerator, timeout_ms);
  }

  OsResult<void> release_enumerator(Handle enumerator) override {
    return release_event_enumerator(machine_->impl(), enumerator);
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

std::shared_ptr<Wmi> make_sim_wmi(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimWmi>(std::move(machine));
}

}  // namespace platform::sim
