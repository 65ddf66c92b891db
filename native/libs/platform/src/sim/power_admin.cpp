/*
 * Reads and changes the power state kept in the machine's shared database, and sends power events
 * to those registered for them. Requests, schemes, settings and registrations are plain reads and
 * writes, each inside one `admin` call. Events take a longer path: both posting functions go
 * through `deliver`, which looks up the registered recipients and either queues a window message
 * or stores a row for a service. Registrations of processes that have ended are dropped on the
 * way.
 */
#include "platform/sim/power_admin.hpp"

#include <set>

#include "platform/window_messages.hpp"
#include "sim/message_queues.hpp"
#include "sim/power_tables.hpp"

namespace platform::sim::admin {

namespace {

// Keeps NULL apart from a blob of no bytes: NULL gives nullopt, an empty blob an empty vector. An
// event without data can so be told from one with empty data.
std::optional<std::vector<std::uint8_t>> blob_or_null(Query& q, int column) {
  if (q.is_null(column)) return std::nullopt;
  auto bytes = q.blob(column);
  std::vector<std::uint8_t> out(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
  return out;
}

// Delivers to the recipients of running processes registered for `setting`
// (every setting when none is given).
OsResult<PowerDelivery> deliver(Machine& machine, Dword event_type, const std::optional<Guid>& setting,
                                const std::optional<std::vector<std::uint8_t>>& data) {
  auto& m = machine.impl();
  bool to_self = false;
  auto delivered = m.admin<PowerDelivery>([&](Db& db) -> OsResult<PowerDelivery> {
    // Grouping gives each recipient one event however many registrations it has: a window
    // registered for three settings gets a single broadcast when no setting is named. The smallest
    // id orders recipients by their earliest matching registration.
    auto q = db.query(R"sql(
      SELECT pid, kind, recipient, MIN(id) AS first FROM power_notifications
      WHERE ?1 IS NULL OR setting = ?1 GROUP BY pid, kind, recipient ORDER BY first)sql");
    std::vector<std::tuple<Dword, Dword, std::int64_t>> recipients;
    q.args(setting ? std::optional(guid_text(*setting)) : std::nullopt);
    while (q.step())
      recipients.emplace_back(static_cast<Dword>(q.integer(0)), static_cast<Dword>(q.integer(1)), q.integer(2));
    // The recipients are collected and the query is reset first, because the loop below deletes
    // from the table it reads.
    q.reset();
    PowerDelivery d;
    for (auto [pid, kind, recipient] : recipients) {
      // This process is known to be running, so only others are checked. For one that has ended,
      // all registrations are deleted, and nothing is delivered or counted.
      if (pid != m.pid && !host_process_alive(pid)) {
        db.query("DELETE FROM power_notifications WHERE pid = ?1").args(pid).run();
        continue;
      }
      if (kind == kDeviceNotifyServiceHandle) {
        auto insert =
            db.query("INSERT INTO service_power_events(pid, recipient, event_type, data) VALUES (?1, ?2, ?3, ?4)");
        insert.args(pid, recipient, event_type);
        // The fourth parameter is bound separately because it is either a blob or NULL.
        if (data) insert.bind(4, std::as_bytes(std::span(*data)));
        else insert.bind(4, Null{});
        insert.run();
        ++d.services;
        continue;
      }
      auto posted =
          insert_posted_message(db, m, static_cast<std::uint64_t>(recipient), kWmPowerBroadcast, event_type, 0, data);
      // The recipient is skipped without failing the delivery to the others, and it isn't counted
      // in `windows`.
      if (!posted) continue;  // a window that is gone
      to_self = to_self || *posted == m.pid;
      ++d.windows;
    }
    return d;
  });
  // The wake-up waits until `admin` has returned, so that a woken GetMessageW finds the message
  // committed. It is needed only if a window of this process received one.
  if (delivered && to_self) message_queues(m).notify_posted();
  return delivered;
}

}  // namespace

// Lists all requests, including those of processes that have ended; power_request_counts filters
// these out. A request whose counts are all zero is still listed, with an empty `counts`.
OsResult<std::vector<PowerRequestRow>> power_requests(Machine& machine) {
  return machine.impl().admin<std::vector<PowerRequestRow>>([](Db& db) -> OsResult<std::vector<PowerRequestRow>> {
    std::vector<PowerRequestRow> out;
    auto q = db.query("SELECT id, pid, reason FROM power_requests ORDER BY id");
    while (q.step()) out.push_back({q.integer(0), static_cast<Dword>(q.integer(1)), q.text(2), {}});
    q.reset();
    for (auto& row : out) {
      auto c = db.query("SELECT kind, count FROM power_request_counts WHERE request = ?1 AND count > 0 ORDER BY kind");
      c.args(row.id);
      while (c.step()) row.counts[static_cast<Dword>(c.integer(0))] = c.integer(1);
    }
    return out;
  });
}

// Adds up the counts per kind over running processes: counts of 1 and 2 for one kind give 3. A
// kind that nobody holds has no entry in the map, rather than a zero.
OsResult<std::map<Dword, std::int64_t>> power_request_counts(Machine& machine) {
  auto rows = power_requests(machine);
  if (!rows) return std::unexpected(rows.error());
  std::map<Dword, std::int64_t> out;
  for (const auto& row : *rows) {
    if (row.pid != machine.impl().pid && !host_process_alive(row.pid)) continue;
    for (auto [kind, count] : row.counts) out[kind] += count;
  }
  return out;
}

OsResult<Guid> active_power_scheme(Machine& machine) {
  return machine.impl().admin<Guid>([](Db& db) -> OsResult<Guid> {
    auto q = db.query("SELECT guid FROM power_active_scheme WHERE k = 1");
    // No active scheme gives ERROR_FILE_NOT_FOUND, while a stored text that isn't a GUID gives
    // ERROR_INVALID_DATA.
    if (!q.step()) return os_fail(kErrorFileNotFound);
    auto g = parse_guid(q.text(0));
    if (!g) return os_fail(kErrorInvalidData);
    return *g;
  });
}

OsResult<void> set_active_power_scheme(Machine& machine, const Guid& scheme) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    // A scheme not yet known is added with its GUID text as its name; a known one keeps the name
    // it has.
    db.query("INSERT OR IGNORE INTO power_schemes(guid, name) VALUES (?1, ?1)").args(guid_text(scheme)).run();
    db.query("INSERT OR REPLACE INTO power_active_scheme(k, guid) VALUES (1, ?1)").args(guid_text(scheme)).run();
    return {};
  });
}

OsResult<std::optional<PowerValueIndexes>> power_setting(Machine& machine, const Guid& scheme, const Guid& subgroup,
                                                         const Guid& setting) {
  return machine.impl().admin<std::optional<PowerValueIndexes>>(
      [&](Db& db) -> OsResult<std::optional<PowerValueIndexes>> {
        auto q = db.query("SELECT ac, dc FROM power_settings WHERE scheme = ?1 AND subgroup = ?2 AND setting = ?3");
        // A setting without a stored value is a successful call with an empty optional, so callers
        // must check both levels.
        if (!q.args(guid_text(scheme), guid_text(subgroup), guid_text(setting)).step()) return std::nullopt;
        return PowerValueIndexes{static_cast<Dword>(q.integer(0)), static_cast<Dword>(q.integer(1))};
      });
}

// Writes the AC and DC values together. To change just one, read the other with power_setting
// first and pass it back.
OsResult<void> set_power_setting(Machine& machine, const Guid& scheme, const Guid& subgroup, const Guid& setting,
                                 PowerValueIndexes values) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.query("INSERT OR IGNORE INTO power_schemes(guid, name) VALUES (?1, ?1)").args(guid_text(scheme)).run();
    db.query("INSERT OR REPLACE INTO power_settings(scheme, subgroup, setting, ac, dc) VALUES (?1, ?2, ?3, ?4, ?5)")
        .args(guid_text(scheme), guid_text(subgroup), guid_text(setting), values.ac, values.dc)
        .run();
    return {};
  });
}

// Removing a setting that isn't stored also succeeds. The scheme itself stays.
OsResult<void> remove_power_setting(Machine& machine, const Guid& scheme, const Guid& subgroup, const Guid& setting) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.query("DELETE FROM power_settings WHERE scheme = ?1 AND subgroup = ?2 AND setting = ?3")
        .args(guid_text(scheme), guid_text(subgroup), guid_text(setting))
        .run();
    return {};
  });
}

OsResult<std::vector<PowerNotificationRow>> power_notifications(Machine& machine) {
  return machine.impl().admin<std::vector<PowerNotificationRow>>(
      [](Db& db) -> OsResult<std::vector<PowerNotificationRow>> {
        std::vector<PowerNotificationRow> out;
        // Rows of ended processes can still appear here, since they are deleted only when a
        // delivery comes across them. A setting text that can't be parsed is shown as a default
        // Guid.
        auto q = db.query("SELECT id, pid, kind, recipient, setting FROM power_notifications ORDER BY id");
        while (q.step())
          out.push_back({static_cast<std::uint64_t>(q.integer(0)), static_cast<Dword>(q.integer(1)),
                         static_cast<Dword>(q.integer(2)), static_cast<std::uint64_t>(q.integer(3)),
                         parse_guid(q.text(4)).value_or(Guid{})});
        return out;
      });
}

// Without a setting, the event goes to all registered recipients and carries no data.
OsResult<PowerDelivery> post_power_event(Machine& machine, Dword event_type) {
  return deliver(machine, event_type, std::nullopt, std::nullopt);
}

// Lays out a POWERBROADCAST_SETTING: the 16-byte GUID, a four-byte length, then the data.
// `declared_length` replaces only the length field, so a record can claim more or fewer bytes than
// follow.
std::vector<std::uint8_t> power_broadcast_setting(const Guid& setting, std::span<const std::uint8_t> data,
                                                  std::optional<Dword> declared_length) {
  auto id = guid_bytes(setting);
  std::vector<std::uint8_t> record(id.begin(), id.end());
  Dword length = declared_length.value_or(static_cast<Dword>(data.size()));
  // Lowest byte first: a length of 300 is stored as 2C 01 00 00. Four bytes of data give a record
  // of 24 bytes.
  for (int i = 0; i < 4; ++i) record.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

// Reaches only the recipients registered for this setting, unlike post_power_event.
OsResult<PowerDelivery> post_power_setting_change(Machine& machine, const Guid& setting,
                                                  std::span<const std::uint8_t> data,
                                                  std::optional<Dword> declared_length) {
  return deliver(machine, kPbtPowerSettingChange, setting, power_broadcast_setting(setting, data, declared_length));
}

// Reading leaves the rows in place, so a second call returns the same events again.
OsResult<std::vector<ServicePowerEventRow>> service_power_events(Machine& machine) {
  return machine.impl().admin<std::vector<ServicePowerEventRow>>(
      [](Db& db) -> OsResult<std::vector<ServicePowerEventRow>> {
        std::vector<ServicePowerEventRow> out;
        auto q = db.query("SELECT id, pid, recipient, event_type, data FROM service_power_events ORDER BY id");
        while (q.step())
          out.push_back({q.integer(0), static_cast<Dword>(q.integer(1)), static_cast<std::uint64_t>(q.integer(2)),
                         static_cast<Dword>(q.integer(3)), blob_or_null(q, 4)});
        return out;
      });
}

}  // namespace platform::sim::admin
