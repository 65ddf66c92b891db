// The disks of the simulated machine: the system drive and the removable
// volumes a test or a person inserts, each a folder below the machine's
// folder; or, when switched to the host, this host's mounted block devices.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "linux/host_disks.hpp"
#include "platform/sim/disks_admin.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kDisksFacility = "disks";

// mount_path is a BLOB, and SQLite never treats a text value as equal to a blob. Paths therefore
// have to be bound through bytes_of, or lookups would find nothing.
constexpr std::string_view kDisksSchema = R"sql(
CREATE TABLE IF NOT EXISTS disks (
  list_order INTEGER PRIMARY KEY, mount_path BLOB NOT NULL UNIQUE, label TEXT NOT NULL,
  folder TEXT NOT NULL, removable INTEGER NOT NULL, read_only INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS disk_source (id INTEGER PRIMARY KEY CHECK (id = 1), host INTEGER NOT NULL);
)sql";

constexpr std::string_view kDisksTableNames[] = {"disks", "disk_source"};

// The span only points into the string. Passing a temporary to bind works because bind copies the
// bytes before the full expression ends.
std::span<const std::byte> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

std::string text_of(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Without a row the switch counts as off, so a new machine shows its simulated disks.
bool disk_host_source(Db& db) {
  auto q = db.query("SELECT host FROM disk_source WHERE id = 1");
  return q.step() && q.integer(0) != 0;
}

std::vector<DiskEntry> read_disks(Db& db, const std::filesystem::path& dir) {
  std::vector<DiskEntry> out;
  auto q = db.query("SELECT mount_path, label, folder, removable, read_only FROM disks ORDER BY list_order");
  while (q.step()) {
    DiskEntry d;
    d.mount_path = text_of(q.blob(0));
    d.label = q.text(1);
    // The table keeps folders relative to the machine's folder, and the full path is formed on
    // each read.
    d.root = dir / q.text(2);
    d.removable = q.integer(3) != 0;
    d.read_only = q.integer(4) != 0;
    out.push_back(std::move(d));
  }
  return out;
}

void add_disk(Db& db, const std::string& mount_path, const std::string& label, const std::string& folder,
              bool removable, bool read_only) {
  // The new disk goes to the end of the list: with orders 1, 2 and 5 present it gets 6, and in an
  // empty table 0 + 1 = 1.
  db.query(R"sql(INSERT INTO disks(list_order, mount_path, label, folder, removable, read_only)
                 VALUES ((SELECT COALESCE(MAX(list_order), 0) + 1 FROM disks), ?1, ?2, ?3, ?4, ?5))sql")
      .bind(1, bytes_of(mount_path))
      .bind(2, label)
      .bind(3, folder)
      .bind(4, removable ? 1 : 0)
      .bind(5, read_only ? 1 : 0)
      .run();
}

// The exam PC's one fixed drive.
void seed_disks(Db& db, const std::filesystem::path&) {
  // The drive is added only if its mount path is absent, so seeding again neither fails on the
  // UNIQUE column nor resets a changed label.
  auto q = db.query("SELECT 1 FROM disks WHERE mount_path = ?1");
  q.bind(1, bytes_of("C:\\"));
  if (!q.step()) add_disk(db, "C:\\", "Windows", "drive_c", false, false);
}

// A folder name for a mount path: "E:\" gives "E", a folder mount its path
// with every other character replaced.
std::string folder_name(const std::string& mount_path) {
  std::string out;
  // The cast matters because isalnum is undefined for negative values, which bytes above 127 can
  // have as plain char. "D:\data" becomes "D__data".
  for (char c : mount_path) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  while (out.size() > 1 && out.back() == '_') out.pop_back();
  if (out.size() == 2 && out[1] == '_') out.pop_back();
  return out.empty() ? "volume" : out;
}

class SimDisks final : public Disks {
 public:
  explicit SimDisks(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<std::vector<DiskEntry>> list_disks() override {
    using Out = std::vector<DiskEntry>;
    const auto& dir = machine_->dir();
    return machine_->impl().call<Out>(kDisksFacility, "ListDisks", "", "", [&](Db& db) -> OsResult<Out> {
      // The source is looked up on each call, so switching it takes effect at the next listing.
      if (disk_host_source(db)) return linux_host::host_disks();
      return read_disks(db, dir);
    });
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

const FacilityTables kDisksTables{
    .facility = "disks",
    .create_sql = kDisksSchema,
    .tables = kDisksTableNames,
    .seed = seed_disks,
};

std::shared_ptr<Disks> make_sim_disks(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimDisks>(std::move(machine));
}

}  // namespace platform::sim

namespace platform::sim::admin {

// "e" becomes "e:" and then "E:\", while "e:" enters at the second step. Other text, such as a
// folder mount path, is returned unchanged. Insert, eject and relabel all pass their path through
// here, so that the short forms find the same row.
std::string complete_mount_path(std::string text) {
  if (text.size() == 1 && std::isalpha(static_cast<unsigned char>(text[0]))) text += ':';
  if (text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':') {
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    text += '\\';
  }
  return text;
}

// The order protects existing data: a mount path already in use is refused before its folder is
// touched, and the row is added last, so a failed copy leaves no disk in the list. An empty mount
// path is refused at the start.
OsResult<std::filesystem::path> insert_disk(Machine& machine, const DiskSpec& spec) {
  auto mount_path = complete_mount_path(spec.mount_path);
  if (mount_path.empty()) return os_fail(kErrorInvalidParameter);
  auto folder = "removable/" + folder_name(mount_path);
  auto root = machine.dir() / folder;
  return machine.impl().admin<std::filesystem::path>([&](Db& db) -> OsResult<std::filesystem::path> {
    auto q = db.query("SELECT 1 FROM disks WHERE mount_path = ?1");
    q.bind(1, bytes_of(mount_path));
    if (q.step()) return os_fail(kErrorAlreadyExists);
    std::error_code ec;
    // Clears what an earlier, failed insertion may have left in the folder, so the new disk starts
    // with only its own content.
    std::filesystem::remove_all(root, ec);
    std::filesystem::create_directories(root, ec);
    // The copy is skipped if the folder could not be created, and the test below then reports that
    // first error. Without content_from the disk starts empty.
    if (!ec && spec.content_from)
      std::filesystem::copy(*spec.content_from, root, std::filesystem::copy_options::recursive, ec);
    if (ec) return std::unexpected(OsError(hresult_from_win32(kErrorPathNotFound), ec.message()));
    add_disk(db, mount_path, spec.label, folder, spec.removable, spec.read_only);
    return root;
  });
}

// Removes the disk from the list and moves its folder to removable/ejected, so its files leave the
// mounted place but are kept. The result depends on the table alone, and the outcome of the file
// steps is not reported.
OsResult<void> eject_disk(Machine& machine, const std::string& mount_path_text) {
  auto mount_path = complete_mount_path(mount_path_text);
  const auto& dir = machine.dir();
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    auto q = db.query("SELECT folder FROM disks WHERE mount_path = ?1");
    q.bind(1, bytes_of(mount_path));
    if (!q.step()) return os_fail(kErrorNotFound);
    auto folder = dir / q.text(0);
    db.query("DELETE FROM disks WHERE mount_path = ?1").bind(1, bytes_of(mount_path)).run();
    auto aside = dir / "removable" / "ejected" / folder.filename();
    std::error_code ec;
    std::filesystem::create_directories(aside.parent_path(), ec);
    // A folder cannot be renamed onto one that has content, so the one kept from an earlier
    // ejection of the same name is deleted first. Only the latest is kept.
    std::filesystem::remove_all(aside, ec);
    std::filesystem::rename(folder, aside, ec);
    return {};
  });
}

OsResult<void> relabel_disk(Machine& machine, const std::string& mount_path, const std::string& label) {
  auto path = complete_mount_path(mount_path);
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    auto q = db.query("SELECT 1 FROM disks WHERE mount_path = ?1");
    q.bind(1, bytes_of(path));
    // The UPDATE would succeed without changing a row, so an unknown path has to be found out
    // beforehand.
    if (!q.step()) return os_fail(kErrorNotFound);
    db.query("UPDATE disks SET label = ?2 WHERE mount_path = ?1").bind(1, bytes_of(path)).bind(2, label).run();
    return {};
  });
}

// Gives the same list as SimDisks::list_disks, including the switch to the host, but through the
// admin path.
OsResult<std::vector<DiskEntry>> disks(Machine& machine) {
  using Out = std::vector<DiskEntry>;
  const auto& dir = machine.dir();
  return machine.impl().admin<Out>([&](Db& db) -> OsResult<Out> {
    if (disk_host_source(db)) return linux_host::host_disks();
    return read_disks(db, dir);
  });
}

// The fixed id makes this replace the single row. The disks table is left alone, so switching back
// shows the simulated disks again, including any inserted or ejected in the meantime.
OsResult<void> use_host_disks(Machine& machine, bool on) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.query("INSERT OR REPLACE INTO disk_source(id, host) VALUES (1, ?1)").bind(1, on ? 1 : 0).run();
    return {};
  });
}

}  // namespace platform::sim::admin
