// The BIOS of the simulated machine as WMI's Win32_Bios shows it: rows with
// a serial number (a row may lack one), a manufacturer and a version.
#include "platform/sim/bios_admin.hpp"
#include "platform/utf16.hpp"
#include "sim/bios_rows.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

namespace {

// AUTOINCREMENT never hands out an id again, even after a DELETE, so ordering by id is insertion
// order. Only serial_number may be NULL.
constexpr std::string_view kBiosSchema = R"sql(
CREATE TABLE IF NOT EXISTS bios (
  id INTEGER PRIMARY KEY AUTOINCREMENT, serial_number TEXT, manufacturer TEXT NOT NULL,
  version TEXT NOT NULL);
)sql";

constexpr std::string_view kBiosTableNames[] = {"bios"};

// Inserts without clearing the table first, so it counts on finding it empty.
void seed_bios(Db& db, const std::filesystem::path&) {
  db.query("INSERT INTO bios(serial_number, manufacturer, version) VALUES ('CZC3419KQ7', 'HP', 'HPQOEM - 0')").run();
}

}  // namespace

const FacilityTables kBiosTables{
    .facility = "bios",
    .create_sql = kBiosSchema,
    .tables = kBiosTableNames,
    .seed = seed_bios,
};

// Text is stored as UTF-8 and converted to UTF-16 here for WMI.
std::vector<std::vector<std::pair<std::u16string, WmiValue>>> bios_rows(Db& db) {
  std::vector<std::vector<std::pair<std::u16string, WmiValue>>> out;
  auto q = db.query("SELECT serial_number, manufacturer, version FROM bios ORDER BY id");
  while (q.step()) {
    auto serial = q.optional_text(0);
    out.push_back({
        {u"SerialNumber", serial ? WmiValue(to_utf16(*serial)) : WmiValue(std::monostate{})},
        {u"Manufacturer", to_utf16(q.text(1))},
        {u"Version", to_utf16(q.text(2))},
    });
  }
  return out;
}

}  // namespace platform::sim

namespace platform::sim::admin {

// Replaces all rows. After the seeded row with id 1, a list of two gets ids 2 and 3, and so keeps
// its order; an empty list leaves no BIOS rows at all.
OsResult<void> set_bios(Machine& machine, const std::vector<BiosRecord>& rows) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.exec("DELETE FROM bios");
    for (const auto& row : rows)
      db.query("INSERT INTO bios(serial_number, manufacturer, version) VALUES (?1, ?2, ?3)")
          .args(row.serial_number, row.manufacturer, row.version)
          .run();
    return {};
  });
}

// Unlike bios_rows, hands back the text unconverted, with a missing serial number as an empty
// optional, in the shape set_bios takes.
OsResult<std::vector<BiosRecord>> bios(Machine& machine) {
  using Out = std::vector<BiosRecord>;
  return machine.impl().admin<Out>([](Db& db) -> OsResult<Out> {
    Out out;
    auto q = db.query("SELECT serial_number, manufacturer, version FROM bios ORDER BY id");
    while (q.step()) out.push_back({q.optional_text(0), q.text(1), q.text(2)});
    return out;
  });
}

}  // namespace platform::sim::admin
