// The file facility on the simulated machine. Drive paths live below the
// machine's folder (host_paths.hpp); 8.3 short names are a table.
#include <fstream>

#include <fmt/format.h>

#include "platform/sim/modules_admin.hpp"
#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/host_paths.hpp"
#include "sim/machine_impl.hpp"
#include "sim/registry_store.hpp"
#include "sim/windows_files.hpp"

namespace platform::sim {

namespace {

// Answers file and module calls from the machine's folder and two tables. Paths are mapped to host
// paths, and an open file is only a record in the machine's handle table, with its path and
// position; each read opens the host file anew. Module handles and function addresses are not
// stored but computed from row numbers in module_exports, so get_proc_address can work back from a
// handle to its module.
constexpr std::string_view kFilesFacility = "files";

// Module names compare without regard to case, function names exactly. The primary key on the pair
// is what lets the inserts below skip an export already present, and the implicit rowid is what
// handles are made from.
constexpr std::string_view kFilesSchema = R"sql(
CREATE TABLE IF NOT EXISTS short_names (short TEXT PRIMARY KEY, long TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS module_exports (
  module TEXT NOT NULL COLLATE NOCASE, function TEXT NOT NULL, PRIMARY KEY (module, function));
)sql";

constexpr std::string_view kFilesTableNames[] = {"short_names", "module_exports"};

// What every process of the machine has loaded, with a few of its exports.
constexpr std::pair<const char*, const char*> kModuleExports[] = {
    {"kernel32.dll", "CreateFileW"},         {"kernel32.dll", "GetFileAttributesW"}, {"kernel32.dll", "GetProcAddress"},
    {"kernel32.dll", "IsWow64Process"},      {"kernel32.dll", "LoadLibraryW"},       {"ntdll.dll", "NtClose"},
    {"ntdll.dll", "NtQueryDirectoryObject"}, {"user32.dll", "SetWindowsHookExW"},
};

// A module's handle: its row in the table of exports.
constexpr std::uint64_t kModuleBase = 0x7ff800000000;

// Writes the system files into the machine's folder, then fills both tables.
void seed_files(Db& db, const std::filesystem::path& dir) {
  for (const auto& f : windows11::kSystemFiles) {
    auto host = host_path(dir, to_utf16(f.path));
    std::error_code ec;
    // The error-code form does not throw when the folder cannot be made.
    std::filesystem::create_directories(host->parent_path(), ec);
    std::ofstream(*host, std::ios::binary) << windows11::system_file_content(f.path);
  }
  auto add = db.query("INSERT OR REPLACE INTO short_names(short, long) VALUES (?1, ?2)");
  add.args("PROGRA~1", "Program Files").run();
  add.args("PROGRA~2", "Program Files (x86)").run();
  add.args("COMMON~1", "Common Files").run();
  // IGNORE, not REPLACE: replacing would delete the row and insert it under a new rowid, which
  // would change the handles and addresses derived from it.
  auto exports = db.query("INSERT OR IGNORE INTO module_exports(module, function) VALUES (?1, ?2)");
  for (const auto& [module, function] : kModuleExports) exports.args(module, function).run();
}

class SimFiles final : public Files {
 public:
  explicit SimFiles(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<Handle> create_file(std::u16string_view path, Dword access, Dword share_mode, Dword disposition) override {
    auto& m = machine_->impl();
    return m.call<Handle>(kFilesFacility, "CreateFileW", from_utf16_lossy(path),
                          fmt::format("access 0x{:x} share 0x{:x}", access, share_mode), [&](Db&) -> OsResult<Handle> {
                            // Only opening an existing file for plain reading is simulated; other
                            // requests are turned down before the path is looked at. The share
                            // mode is passed on in the call's detail but decides nothing.
                            if (disposition != kOpenExisting || access != kGenericRead)
                              return os_fail(kErrorInvalidParameter);
                            auto host = host_path(m.dir, path);
                            if (!host) return os_fail(kErrorInvalidName);
                            std::error_code ec;
                            // Tested before the file itself, so that a missing folder and a
                            // missing file give different errors. A directory counts as a missing
                            // file in the next test.
                            if (!std::filesystem::exists(host->parent_path(), ec)) return os_fail(kErrorPathNotFound);
                            if (!std::filesystem::is_regular_file(*host, ec)) return os_fail(kErrorFileNotFound);
                            // Opens and closes the file at once, just to learn whether it can be
                            // read; the handle keeps no open stream.
                            if (!std::ifstream(*host)) return os_fail(kErrorAccessDenied);
                            return Handle{m.handles.add(FileObject{*host, std::u16string(path)})};
                          });
  }

  OsResult<Dword> get_long_path_name(std::u16string_view path, char16_t* buffer, Dword length) override {
    auto& m = machine_->impl();
    return m.call<Dword>(kFilesFacility, "GetLongPathNameW", from_utf16_lossy(path), "",
                         [&](Db& db) -> OsResult<Dword> {
                           // Expansion comes first and the result is looked up on the host, so a
                           // short name absent from the table is tried literally.
                           auto long_path = expand_short_names(db, path);
                           auto host = host_path(m.dir, long_path);
                           std::error_code ec;
                           if (!host || !std::filesystem::exists(*host, ec)) return os_fail(kErrorFileNotFound);
                           // Too small a buffer is a success that returns the size with the
                           // terminator; a filled one returns the length without it. For
                           // "C:\Program Files" that is 17 against 16, so a result above `length`
                           // tells the caller to try again.
                           if (!buffer || long_path.size() + 1 > length)
                             return static_cast<Dword>(long_path.size() + 1);
                           std::copy(long_path.begin(), long_path.end(), buffer);
                           buffer[long_path.size()] = u'\0';
                           return static_cast<Dword>(long_path.size());
                         });
  }

  OsResult<void> read_file(Handle file, std::byte* buffer, Dword size, Dword* read) override {
    auto& m = machine_->impl();
    // Looked up before the call so that the file's path can be its subject; a bad handle still
    // goes through the call and fails inside it.
    auto object = m.handles.get<FileObject>(file.value);
    std::string subject = object ? from_utf16_lossy(object->path) : "invalid handle";
    return m.call<void>(kFilesFacility, "ReadFile", subject, fmt::format("{} bytes", size), [&](Db&) -> OsResult<void> {
      if (!object) return os_fail(kErrorInvalidHandle);
      if (!read || (!buffer && size > 0)) return os_fail(kErrorInvalidParameter);
      std::ifstream in(object->host_path, std::ios::binary);
      if (!in) return os_fail(kErrorAccessDenied);
      // At the end of the file nothing more is read, and the call succeeds with *read set to 0.
      in.seekg(static_cast<std::streamoff>(object->position));
      in.read(reinterpret_cast<char*>(buffer), size);
      *read = static_cast<Dword>(in.gcount());
      object->position += *read;
      // Stores the advanced position under the same handle, so the next read goes on from there:
      // with a 150-byte file at position 0, two 100-byte reads give 100 and then 50 bytes.
      m.handles.replace(file.value, *object);
      return {};
    });
  }

  OsResult<Dword> get_file_attributes(std::u16string_view path) override {
    auto& m = machine_->impl();
    return m.call<Dword>(kFilesFacility, "GetFileAttributesW", from_utf16_lossy(path), "", [&](Db&) -> OsResult<Dword> {
      auto host = host_path(m.dir, path);
      if (!host) return os_fail(kErrorInvalidName);
      std::error_code ec;
      if (!std::filesystem::exists(host->parent_path(), ec)) return os_fail(kErrorPathNotFound);
      // One status answers both questions below; a failed query yields a status that does not
      // exist and so counts as file not found.
      auto status = std::filesystem::status(*host, ec);
      if (!std::filesystem::exists(status)) return os_fail(kErrorFileNotFound);
      return std::filesystem::is_directory(status) ? kFileAttributeDirectory : kFileAttributeArchive;
    });
  }

  OsResult<Handle> get_module_handle(std::string_view module_name) override {
    auto& m = machine_->impl();
    return m.call<Handle>(kFilesFacility, "GetModuleHandleA", std::string(module_name), "",
                          [&](Db& db) -> OsResult<Handle> {
                            // MIN returns a row even when no module matches, holding null, hence
                            // the null test. Taking the lowest row gives a module one handle
                            // however many exports it has: a module whose first row is 6 gets
                            // 0x7ff800060000.
                            auto q = db.query("SELECT MIN(rowid) FROM module_exports WHERE module = ?1");
                            if (!q.args(module_name).step() || q.is_null(0)) return os_fail(kErrorModNotFound);
                            return Handle{kModuleBase + static_cast<std::uint64_t>(q.integer(0)) * 0x10000};
                          });
  }

  OsResult<std::uintptr_t> get_proc_address(Handle module, std::string_view function_name) override {
    auto& m = machine_->impl();
    return m.call<std::uintptr_t>(
        kFilesFacility, "GetProcAddress", std::string(function_name), "", [&](Db& db) -> OsResult<std::uintptr_t> {
          if (module.value < kModuleBase) return os_fail(kErrorInvalidHandle);
          // Reverses the sum in get_module_handle; the division drops the low 16 bits.
          const auto row = static_cast<std::int64_t>((module.value - kModuleBase) / 0x10000);
          // The joined row `base` only supplies the module's name, and the function is then sought
          // among all rows of that module. A handle whose row does not exist finds nothing and
          // ends in kErrorProcNotFound too.
          auto q = db.query(R"sql(SELECT e.rowid FROM module_exports e JOIN module_exports base ON base.rowid = ?1
                               WHERE e.module = base.module AND e.function = ?2)sql");
          if (!q.args(row, function_name).step()) return os_fail(kErrorProcNotFound);
          // Each export gets its own address: row 4 in the module at 0x7ff800010000 gives
          // 0x7ff800011040.
          return static_cast<std::uintptr_t>(module.value + 0x1000 + static_cast<std::uint64_t>(q.integer(0)) * 0x10);
        });
  }

 private:
  // Replaces the path's parts one by one, so "C:\PROGRA~1\x" becomes "C:\Program Files\x".
  // Separators are copied as they stand.
  static std::u16string expand_short_names(Db& db, std::u16string_view path) {
    std::u16string out;
    std::size_t start = 0;
    // The equality lets a path ending in a separator yield one last empty part; the loop then
    // leaves through the break.
    while (start <= path.size()) {
      auto end = path.find_first_of(u"\\/", start);
      auto part = path.substr(start, end == std::u16string_view::npos ? end : end - start);
      std::u16string piece(part);
      if (part.find(u'~') != std::u16string_view::npos) {
        auto q = db.query("SELECT long FROM short_names WHERE short = ?1");
        // The part is folded before the lookup, so short names must be stored in folded form to be
        // found. An unknown one stays as written.
        if (q.args(reg::fold(from_utf16_lossy(part))).step()) piece = to_utf16(q.text(0));
      }
      out += piece;
      if (end == std::u16string_view::npos) break;
      out += path[end];
      start = end + 1;
    }
    return out;
  }

  std::shared_ptr<Machine> machine_;
};

}  // namespace

const FacilityTables kFilesTables{
    .facility = "files",
    .create_sql = kFilesSchema,
    .tables = kFilesTableNames,
    .seed = seed_files,
};

namespace admin {

// Adding an export that is already there changes nothing. A module not seen before becomes
// loadable by name through get_module_handle with its first export.
OsResult<void> add_module_export(Machine& machine, std::string_view module, std::string_view function) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.query("INSERT OR IGNORE INTO module_exports(module, function) VALUES (?1, ?2)").args(module, function).run();
    return {};
  });
}

}  // namespace admin

std::shared_ptr<Files> make_sim_files(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimFiles>(std::move(machine));
}

}  // namespace platform::sim
