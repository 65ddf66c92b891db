/*
 * Delivers process creation events to notification queries through one table that posters add rows
 * to. An enumerator is little more than a cursor: it starts at the highest id present when the
 * query is opened and moves past one row per successful next_event, so several enumerators read
 * the same rows independently. next_event first polls outside any call until there is something to
 * report, then makes one call that reads the row and stores the new cursor. A row of kind 'end'
 * finishes the enumerators that reach it. Handles are opened, read and finally released.
 */
#include "sim/wmi_events.hpp"

#include <cctype>
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "platform/sim/wmi_admin.hpp"
#include "platform/utf16.hpp"
#include "sim/registry_store.hpp"
#include "sim/unix_time.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kWmiEventsFacility = "wmi";
constexpr std::string_view kCreationEvent = "__InstanceCreationEvent";
// How often a waiting Next looks for new events.
constexpr auto kWmiPollInterval = std::chrono::milliseconds(20);

std::optional<std::u16string> optional_wide(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return from_wtf8(*text);
}

// kind: 'creation' (a process creation event) or 'end' (ends the queries
// open before it).
constexpr std::string_view kWmiEventsSchema = R"sql(
CREATE TABLE IF NOT EXISTS wmi_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, time_ms INTEGER NOT NULL,
  process_id INTEGER, parent_process_id INTEGER, name TEXT, executable_path TEXT,
  session_id INTEGER, creation_date TEXT, command_line TEXT);
)sql";

constexpr std::string_view kWmiEventsTableNames[] = {"wmi_events"};

// An absent value becomes the empty alternative, so a missing number stays distinct from 0.
WmiValue number_or_null(const std::optional<std::int64_t>& v) {
  if (!v) return std::monostate{};
  return *v;
}

WmiValue text_or_null(const std::optional<std::string>& v) {
  if (!v) return std::monostate{};
  return from_wtf8(*v);
}

// WTF-8 can hold unpaired surrogates, so such a name comes back unchanged through text_or_null.
std::optional<std::string> wtf8_or_null(const std::optional<std::u16string>& v) {
  if (!v) return std::nullopt;
  return to_wtf8(*v);
}

// The stored time is the moment of posting and later becomes TIME_CREATED; the creation date comes
// from the record, so the two may differ.
void insert_event(Db& db, const admin::ProcessCreationEventRecord& e) {
  db.query(R"sql(
    INSERT INTO wmi_events(kind, time_ms, process_id, parent_process_id, name, executable_path,
                           session_id, creation_date, command_line)
    VALUES ('creation', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8))sql")
      .args(now_ms(), e.process_id, e.parent_process_id, wtf8_or_null(e.name), wtf8_or_null(e.executable_path),
            e.session_id, wtf8_or_null(e.creation_date), wtf8_or_null(e.command_line))
      .run();
}

std::int64_t last_event_id(Db& db) {
  // An empty table gives 0, which lies below the first id, so an enumerator opened then gets the
  // very first event. AUTOINCREMENT does not reuse ids, which keeps stored cursors meaningful.
  auto q = db.query("SELECT COALESCE(MAX(id), 0) FROM wmi_events");
  q.step();
  return q.integer(0);
}

// The event object of one row: __InstanceCreationEvent with its TargetInstance.
WmiObject event_object(Query& q) {
  // The column numbers follow the select in next_event, and the query must stand on a row. Change
  // both together.
  auto pid = q.optional_integer(2);
  auto target = std::make_shared<WmiObject>();
  // The path is built from the process id, so 42 ends in Handle="42"; without an id it is null
  // like the other absent values.
  target->properties = {
      {u"__CLASS", std::u16string(u"Win32_Process")},
      {u"ProcessId", number_or_null(pid)},
      {u"ParentProcessId", number_or_null(q.optional_integer(3))},
      {u"Name", text_or_null(q.optional_text(4))},
      {u"ExecutablePath", text_or_null(q.optional_text(5))},
      {u"SessionId", number_or_null(q.optional_integer(6))},
      {u"CreationDate", text_or_null(q.optional_text(7))},
      {u"CommandLine", text_or_null(q.optional_text(8))},
      {u"__Path", pid ? WmiValue(to_utf16(fmt::format("\\\\HV-EXAM-PC\\root\\cimv2:Win32_Process.Handle=\"{}\"", *pid)))
                      : WmiValue(std::monostate{})},
  };
  WmiObject event;
  // Turns milliseconds into 100 ns units and moves them to the FILETIME epoch: 1 ms gives 10000 +
  // 116444736000000000 = 116444736000010000.
  event.properties = {
      {u"__CLASS", std::u16string(u"__InstanceCreationEvent")},
      {u"TIME_CREATED", q.integer(1) * 10000 + kUnixEpochAsFiletime},
      {u"TargetInstance", std::shared_ptr<const WmiObject>(std::move(target))},
  };
  return event;
}

// The words of a notification query; quoted class names keep their quotes off.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size()) break;
    std::string word;
    // A quote counts only at the start of a word. Inside, spaces belong to the word and a
    // backslash takes the next character literally; a missing closing quote lets the word run to
    // the end of the text.
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        word += text[i];
      }
      ++i;
    } else {
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) word += text[i++];
    }
    out.push_back(std::move(word));
  }
  return out;
}

// "SELECT * FROM __InstanceCreationEvent WITHIN n WHERE TargetInstance ISA "Win32_Process"".
std::optional<Hresult> check_notification_query(std::string_view text) {
  auto w = words_of(text);
  // Tests the length too, so a short query fails the comparison instead of reading past the last
  // word.
  auto is = [&](std::size_t i, std::string_view s) { return i < w.size() && reg::same_name(w[i], s); };
  if (!is(0, "SELECT") || !is(1, "*") || !is(2, "FROM") || w.size() < 4) return kWbemEInvalidQuery;
  // The class is judged before WITHIN, so an unknown class reports an invalid class even if the
  // rest is malformed.
  if (!reg::same_name(w[3], kCreationEvent)) return kWbemEInvalidClass;
  // The interval must be whole digits: "1" passes, "0.5" does not. Its value is not used; polling
  // keeps its own pace.
  if (!is(4, "WITHIN") || w.size() < 6 || w[5].empty() || w[5].find_first_not_of("0123456789") != std::string::npos)
    return kWbemEInvalidQuery;
  if (w.size() == 6) return std::nullopt;
  // Six words are a query without a condition; otherwise exactly ten are accepted, so a further
  // AND is refused as an invalid query.
  if (w.size() != 10 || !is(6, "WHERE") || !is(7, "TargetInstance") || !is(8, "ISA")) return kWbemEInvalidQuery;
  if (!reg::same_name(w[9], "Win32_Process")) return kWbemEInvalidClass;
  return std::nullopt;
}

// Whether a waiting Next has something to deliver: an event after its cursor,
// its end, or a fault for it. Read without a transaction or journal entry.
bool ready(Machine::Impl& m, Handle enumerator) {
  auto object = m.handles.get<WmiEventEnumeratorObject>(enumerator.value);
  // An unknown handle also counts as ready, so next_event goes straight to its call, which reports
  // the error.
  if (!object || object->ended) return true;
  // The database is used directly here and not through call or admin, so the lock must be taken by
  // hand. It is dropped on return, which lets posters in between two polls.
  std::lock_guard lock(m.db_mutex);
  auto events = m.db->query("SELECT 1 FROM wmi_events WHERE id > ?1 LIMIT 1");
  if (events.args(object->cursor).step()) return true;
  // Without this a fault set for Next would show only once an event came or the time ran out. A
  // fault still skipping or on hold does not end the wait.
  auto faults = m.db->query(R"sql(
    SELECT 1 FROM faults WHERE facility = 'wmi' AND operation = 'Next' AND remaining <> 0
      AND skip = 0 AND hold = 0 AND (pid IS NULL OR pid = ?1) LIMIT 1)sql");
  return faults.args(m.pid).step();
}

}  // namespace

void post_process_creation_event(Db& db, Dword pid) {
  auto q = db.query(R"sql(SELECT pid, parent_pid, exe_name, image_path, session_id, start_time,
                                 command_line FROM processes WHERE pid = ?1)sql");
  // A process without a row posts nothing, and the caller is not told. The function works on the
  // caller's Db, so it can be part of a larger body.
  if (!q.args(pid).step()) return;
  admin::ProcessCreationEventRecord e{
      .process_id = q.integer(0),
      .parent_process_id = q.integer(1),
      .name = from_wtf8(q.text(2)),
      .executable_path = optional_wide(q.optional_text(3)),
      .session_id = q.integer(4),
      .creation_date = to_utf16(admin::cim_datetime(q.integer(5))),
      .command_line = optional_wide(q.optional_text(6)),
  };
  // The record holds copies by now, so the read can end before the insert.
  q.reset();
  insert_event(db, e);
}

OsResult<Handle> open_event_enumerator(Machine::Impl& m, Handle services, std::u16string_view query, Dword flags) {
  auto text = from_utf16_lossy(query);
  return m.call<Handle>(kWmiEventsFacility, "ExecNotificationQuery", text, fmt::format("flags 0x{:x}", flags),
                        [&](Db& db) -> OsResult<Handle> {
                          if (!m.handles.get<WmiServicesObject>(services.value)) return os_fail(kErrorInvalidHandle);
                          // The handle is judged before the query. The check sees the same
                          // converted text that is passed to call.
                          if (auto bad = check_notification_query(text)) return std::unexpected(OsError(*bad));
                          // Starting at the last id hides earlier events: with 12 the highest, the
                          // first one delivered has an id above 12.
                          return Handle{m.handles.add(WmiEventEnumeratorObject{last_event_id(db), false})};
                        });
}

OsResult<std::optional<WmiObject>> next_event(Machine::Impl& m, Handle enumerator, Dword timeout_ms) {
  using Out = std::optional<WmiObject>;
  // Asked before waiting, so an unavailable facility fails at once rather than after the time-out.
  if (m.unavailable) return std::unexpected(*m.unavailable);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!ready(m, enumerator)) {
    // An infinite wait ignores the deadline. A time-out of 0 looks once and goes on to the call
    // without sleeping.
    if (timeout_ms != kWbemInfinite && std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kWmiPollInterval);
  }
  return m.call<Out>(kWmiEventsFacility, "Next", fmt::format("enumerator {}", enumerator.value),
                     fmt::format("timeout {}", timeout_ms), [&](Db& db) -> OsResult<Out> {
                       // Everything is read again, since ready only ended the wait and the state
                       // may have changed since. Nothing to deliver gives an empty result, the
                       // same as an ended query.
                       auto object = m.handles.get<WmiEventEnumeratorObject>(enumerator.value);
                       if (!object) return os_fail(kErrorInvalidHandle);
                       if (object->ended) return Out{};
                       auto q = db.query(R"sql(
      SELECT id, time_ms, process_id, parent_process_id, name, executable_path, session_id,
             creation_date, command_line, kind
      FROM wmi_events WHERE id > ?1 ORDER BY id LIMIT 1)sql");
                       if (!q.args(object->cursor).step()) return Out{};  // the time-out passed
                       object->cursor = q.integer(0);
                       // An end row moves the cursor too but delivers no object. From then on the
                       // enumerator stays ended, even if new events are posted.
                       object->ended = q.text(9) == "end";
                       Out out;
                       if (!object->ended) out = event_object(q);
                       q.reset();
                       // Stores the moved cursor and the ended flag back under the handle, so the
                       // next call continues after this row.
                       m.handles.replace(enumerator.value, *object);
                       return out;
                     });
}

OsResult<void> release_event_enumerator(Machine::Impl& m, Handle enumerator) {
  return m.call<void>(kWmiEventsFacility, "Release", fmt::format("enumerator {}", enumerator.value), "",
                      [&](Db&) -> OsResult<void> {
                        if (!m.handles.remove<WmiEventEnumeratorObject>(enumerator.value))
                          return os_fail(kErrorInvalidHandle);
                        return {};
                      });
}

// No base rows are given: a new machine starts without events.
const FacilityTables kWmiEventTables{
    .facility = "wmi_events",
    .create_sql = kWmiEventsSchema,
    .tables = kWmiEventsTableNames,
};

}  // namespace platform::sim

namespace platform::sim::admin {

std::string cim_datetime(std::int64_t filetime) {
  // Tenths of a microsecond are cut off. A FILETIME 1.5 s after the Unix epoch gives 1500000
  // microseconds, so second 1 and the text 19700101000001.500000+000. The suffix is the offset
  // from UTC in minutes, which is why gmtime_r is used and not local time.
  std::int64_t micros = (filetime - kUnixEpochAsFiletime) / 10;
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.{:06}+000", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1000000);
}

// Takes the record as given, so the process need not exist in the processes table.
OsResult<void> post_process_creation_event(Machine& machine, const ProcessCreationEventRecord& event) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    insert_event(db, event);
    return {};
  });
}

// Enumerators already open first deliver the creation events before this row and then end. One
// opened afterwards starts behind it and is not affected.
OsResult<void> end_notification_queries(Machine& machine) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.query("INSERT INTO wmi_events(kind, time_ms) VALUES ('end', ?1)").args(now_ms()).run();
    return {};
  });
}

}  // namespace platform::sim::admin
