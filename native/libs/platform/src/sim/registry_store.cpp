/*
 * Keeps a registry in two SQLite tables, one of keys linked by parent id and one of values linked
 * by key id, with free functions to walk and change it. A caller gets a component path from split
 * or predefined_path, may redirect it with in_view, and trades it for a row id through find or
 * create; the value, listing and delete functions then work on that id. Searches by name use the
 * folded column, which must be written by the same fold that builds the search term.
 */
#include "sim/registry_store.hpp"

#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/windows11.hpp"

namespace platform::sim {

namespace {

// UNIQUE(parent, folded) allows one child per name whatever its ASCII case, while name keeps the
// spelling for listings. The parent column has no foreign key: the hives have parent 0, which is
// not a row, and remove_tree has to find descendants itself.
constexpr std::string_view kRegistryStoreSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys (
  id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL, folded TEXT NOT NULL,
  denied_access INTEGER NOT NULL DEFAULT 0, UNIQUE(parent, folded));
CREATE TABLE IF NOT EXISTS reg_values (
  id INTEGER PRIMARY KEY,
  key_id INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL, folded TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,
  UNIQUE(key_id, folded));
-- A key's values in creation order, so that enumeration seeks its next value.
CREATE INDEX IF NOT EXISTS reg_values_in_order ON reg_values(key_id, id);
)sql";

constexpr std::string_view kRegistryStoreTableNames[] = {"reg_values", "reg_keys"};

// Both ids must match the rows registry_base inserts, because hive_id hands them out without a
// query.
constexpr std::int64_t kMachineHiveId = 1;
constexpr std::int64_t kUsersHiveId = 2;

// OR IGNORE makes a repeated run harmless: hive rows already present keep their ids, so their
// children stay attached.
void registry_base(Db& db) {
  db.query(R"sql(INSERT OR IGNORE INTO reg_keys(id, parent, name, folded)
                 VALUES (1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),
                        (2, 0, 'HKEY_USERS', 'HKEY_USERS'))sql")
      .run();
}

}  // namespace

void seed_windows11_registry(Db& db, const std::filesystem::path&);

const FacilityTables kRegistryTables{
    .facility = "registry",
    .create_sql = kRegistryStoreSchema,
    .tables = kRegistryStoreTableNames,
    .base = registry_base,
    .seed = seed_windows11_registry,
};

namespace reg {

// Works byte by byte on a to z, so multi-byte characters pass unchanged and accented letters still
// differ by case. Stored rows hold its results; under a different rule they would no longer be
// found.
std::string fold(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool same_name(std::string_view a, std::string_view b) { return fold(a) == fold(b); }

OsResult<Path> split(std::u16string_view sub_key) {
  Path out;
  if (sub_key.empty()) return out;
  // A lone backslash becomes empty here and then fails the empty component check below.
  if (sub_key.back() == u'\\') sub_key.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    auto end = sub_key.find(u'\\', start);
    auto part = sub_key.substr(start, end == std::u16string_view::npos ? end : end - start);
    if (part.empty()) return os_fail(kErrorBadPathname);
    // The limit counts UTF-16 units, before the conversion to WTF-8 can lengthen the part.
    if (part.size() > 255) return os_fail(kErrorInvalidParameter);
    out.push_back(to_wtf8(part));
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string join(std::span<const std::string> path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += '\\';
    out += p;
  }
  return out;
}

// Applying it twice changes nothing, since a path that already has WOW6432Node in third place is
// returned as it is. SOFTWARE itself is redirected too, to SOFTWARE\WOW6432Node.
Path in_view(Path path, bool view32) {
  if (!view32 || path.size() < 2) return path;
  // The hive is compared exactly, as in hive_id, while the components below it ignore case.
  if (path[0] != kMachineHive || !same_name(path[1], "SOFTWARE")) return path;
  if (path.size() >= 3 && same_name(path[2], "WOW6432Node")) return path;
  path.insert(path.begin() + 2, "WOW6432Node");
  return path;
}

// The classes root lies under SOFTWARE, so in_view redirects its path like any other there.
std::optional<Path> predefined_path(Hkey key) {
  std::string machine(kMachineHive);
  switch (key.value) {
    case kHkeyLocalMachine.value: return Path{machine};
    case kHkeyUsers.value: return Path{std::string(kUsersHive)};
    case kHkeyClassesRoot.value: return Path{machine, "SOFTWARE", "Classes"};
    case kHkeyCurrentConfig.value: return Path{machine, "SYSTEM", "CurrentControlSet", "Hardware Profiles", "Current"};
    case kHkeyCurrentUser.value: return Path{std::string(kUsersHive), std::string(windows11::kProcessAccountSid)};
    default: return std::nullopt;
  }
}

namespace {

std::optional<std::int64_t> hive_id(std::string_view hive) {
  if (hive == kMachineHive) return kMachineHiveId;
  if (hive == kUsersHive) return kUsersHiveId;
  return std::nullopt;
}

std::optional<std::int64_t> child(Db& db, std::int64_t parent, std::string_view name) {
  auto q = db.query("SELECT id FROM reg_keys WHERE parent = ?1 AND folded = ?2");
  if (!q.args(parent, fold(name)).step()) return std::nullopt;
  return q.integer(0);
}

}  // namespace

// Follows one child per component and stops at the first gap. A bare "HKEY_USERS" gives 2 without
// a query; an empty path or an unknown hive gives nothing.
std::optional<std::int64_t> find(Db& db, std::span<const std::string> path) {
  if (path.empty()) return std::nullopt;
  auto id = hive_id(path[0]);
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (!id) break;
    id = child(db, *id, path[i]);
  }
  return id;
}

// Each missing level is an insert of its own, so a caller that needs all or nothing has to hold a
// transaction.
std::pair<std::int64_t, bool> create(Db& db, std::span<const std::string> path) {
  auto id = hive_id(path.empty() ? std::string_view() : path[0]);
  if (!id) throw DbError(0, "registry path outside the hives");
  bool created = false;
  for (std::size_t i = 1; i < path.size(); ++i) {
    auto next = child(db, *id, path[i]);
    // Overwritten at each level, so it ends up describing the last component: with A present and B
    // missing, HKEY_USERS\A\B goes false, then true. A bare hive stays false.
    created = !next;
    if (!next) {
      db.query("INSERT INTO reg_keys(parent, name, folded) VALUES (?1, ?2, ?3)")
          .args(*id, path[i], fold(path[i]))
          .run();
      next = db.last_insert_rowid();
    }
    id = next;
  }
  return {*id, created};
}

// The size test has to come first, since first(2) is undefined on a shorter span.
bool adds_hive(Db& db, std::span<const std::string> path) { return path.size() >= 2 && !find(db, path.first(2)); }

bool exists(Db& db, std::int64_t key) { return db.query("SELECT 1 FROM reg_keys WHERE id = ?1").args(key).step(); }

// A key that is gone reads as 0, just like one with no denied bits; exists tells them apart.
Dword denied_access(Db& db, std::int64_t key) {
  auto q = db.query("SELECT denied_access FROM reg_keys WHERE id = ?1");
  return q.args(key).step() ? static_cast<Dword>(q.integer(0)) : 0;
}

void set_denied_access(Db& db, std::int64_t key, Dword mask) {
  db.query("UPDATE reg_keys SET denied_access = ?2 WHERE id = ?1").args(key, mask).run();
}

std::optional<StoredValue> value(Db& db, std::int64_t key, std::string_view name) {
  auto q = db.query("SELECT name, type, data FROM reg_values WHERE key_id = ?1 AND folded = ?2");
  if (!q.args(key, fold(name)).step()) return std::nullopt;
  return StoredValue{q.text(0), static_cast<Dword>(q.integer(1)), q.blob(2)};
}

// An existing value is updated in place, so it keeps its row, its place in the enumeration and the
// spelling of its first name. Deleting and inserting again could change all three.
void put_value(Db& db, std::int64_t key, std::string_view name, Dword type, std::span<const std::byte> data) {
  db.query(R"sql(INSERT INTO reg_values(key_id, name, folded, type, data) VALUES (?1, ?2, ?3, ?4, ?5)
                 ON CONFLICT(key_id, folded) DO UPDATE SET type = excluded.type, data = excluded.data)sql")
      .args(key, name, fold(name), type, data)
      .run();
}

bool remove_value(Db& db, std::int64_t key, std::string_view name) {
  db.query("DELETE FROM reg_values WHERE key_id = ?1 AND folded = ?2").args(key, fold(name)).run();
  // Counts the rows of the DELETE just run, so no other statement may come between.
  return db.changes() > 0;
}

// Collects the key and its descendants level by level, then deletes them in one statement. Their
// values go through ON DELETE CASCADE, which SQLite applies only while foreign keys are enforced
// on the connection.
void remove_tree(Db& db, std::int64_t key, bool keep_key) {
  db.query(R"sql(
    WITH RECURSIVE tree(id) AS (
      SELECT ?1 UNION ALL SELECT k.id FROM reg_keys k JOIN tree ON k.parent = tree.id)
    DELETE FROM reg_keys WHERE id IN (SELECT id FROM tree) AND (?2 = 0 OR id <> ?1))sql")
      .args(key, keep_key ? 1 : 0)
      .run();
  // A kept key triggers no cascade, so its own values need this separate delete.
  if (keep_key) db.query("DELETE FROM reg_values WHERE key_id = ?1").args(key).run();
}

std::vector<std::string> sub_keys(Db& db, std::int64_t key) {
  std::vector<std::string> out;
  auto q = db.query("SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY folded");
  q.args(key);
  while (q.step()) out.push_back(q.text(0));
  return out;
}

namespace {

// Expects the columns id, name, type and length(data) in that order. Taking the length in SQL
// spares copying the data.
std::optional<ListedValue> listed(Query& q) {
  if (!q.step()) return std::nullopt;
  ListedValue out{q.integer(0), q.text(1), static_cast<Dword>(q.integer(2)), static_cast<Dword>(q.integer(3))};
  q.reset();
  return out;
}

}  // namespace

// A position at or past the number of values gives nothing. Removing an earlier value shifts later
// positions but not their rows.
std::optional<ListedValue> value_at(Db& db, std::int64_t key, Dword position) {
  auto q = db.query(R"sql(SELECT id, name, type, length(data) FROM reg_values WHERE key_id = ?1
                          ORDER BY id LIMIT 1 OFFSET ?2)sql");
  q.args(key, position);
  return listed(q);
}

// With rows 4, 7 and 9, passing 4 gives 7, even if row 4 has been deleted meanwhile.
std::optional<ListedValue> value_after(Db& db, std::int64_t key, std::int64_t row) {
  auto q = db.query(R"sql(SELECT id, name, type, length(data) FROM reg_values WHERE key_id = ?1 AND id > ?2
                          ORDER BY id LIMIT 1)sql");
  q.args(key, row);
  return listed(q);
}

// Testing key_id as well keeps a row of another key from being returned.
std::optional<ListedValue> value_in_row(Db& db, std::int64_t key, std::int64_t row) {
  auto q = db.query("SELECT id, name, type, length(data) FROM reg_values WHERE key_id = ?1 AND id = ?2");
  q.args(key, row);
  return listed(q);
}

std::vector<StoredValue> values(Db& db, std::int64_t key) {
  std::vector<StoredValue> out;
  auto q = db.query("SELECT name, type, data FROM reg_values WHERE key_id = ?1 ORDER BY id");
  q.args(key);
  while (q.step()) out.push_back({q.text(0), static_cast<Dword>(q.integer(1)), q.blob(2)});
  return out;
}

}  // namespace reg
}  // namespace platform::sim
