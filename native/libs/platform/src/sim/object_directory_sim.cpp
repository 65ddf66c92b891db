// The kernel object namespace of the simulated machine: named directories
// with their entries, returned one per query in the real record layout.
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/object_directory.hpp"
#include "platform/sim/firmware_admin.hpp"
#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kObjectDirectoryFacility = "objects";

// A directory has no row of its own: it exists as long as it has entries. NOCASE makes directory
// names match without regard to ASCII case, both when opened and when replaced.
constexpr std::string_view kObjectDirectorySchema = R"sql(
CREATE TABLE IF NOT EXISTS object_directory (
  directory TEXT NOT NULL COLLATE NOCASE, list_order INTEGER NOT NULL, name TEXT NOT NULL,
  type TEXT NOT NULL, form INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (directory, list_order));
)sql";

constexpr std::string_view kObjectDirectoryTableNames[] = {"object_directory"};

// An unknown directory and an emptied one both give an empty vector; open_directory_object refuses
// either one.
std::vector<admin::DirectoryEntry> read_entries(Db& db, const std::string& directory) {
  std::vector<admin::DirectoryEntry> out;
  auto q = db.query("SELECT name, type, form FROM object_directory WHERE directory = ?1 ORDER BY list_order");
  q.args(directory);
  while (q.step())
    out.push_back({from_wtf8(q.text(0)), from_wtf8(q.text(1)), static_cast<admin::EntryForm>(q.integer(2))});
  return out;
}

// Replaces the entries of this one directory and leaves others alone. Writing an empty list
// removes the directory, so it can no longer be opened.
void write_entries(Db& db, const std::string& directory, const std::vector<admin::DirectoryEntry>& entries) {
  db.query("DELETE FROM object_directory WHERE directory = ?1").args(directory).run();
  int order = 0;
  for (const auto& e : entries)
    db.query("INSERT INTO object_directory(directory, list_order, name, type, form) VALUES (?1, ?2, ?3, ?4, ?5)")
        .args(directory, ++order, to_wtf8(e.name), to_wtf8(e.type), static_cast<int>(e.form))
        .run();
}

// \Device of an exam PC: no generation counter of a virtual machine.
void seed_objects(Db& db, const std::filesystem::path&) {
  // Only the name is given for each entry; type and form keep the defaults of DirectoryEntry.
  std::vector<admin::DirectoryEntry> entries;
  for (const char16_t* name : {u"HarddiskVolume1", u"HarddiskVolume2", u"HarddiskVolume3", u"Afd", u"Beep", u"Null",
                               u"KsecDD", u"NamedPipe", u"Mailslot", u"Mup", u"Tcp", u"Udp", u"VolMgrControl",
                               u"Video0", u"KeyboardClass0", u"PointerClass0", u"CNG", u"Ndis"})
    entries.push_back({name});
  write_entries(db, "\\Device", entries);
}

// memcpy writes the value in the machine's byte order and works at any alignment, since the
// caller's buffer is plain bytes.
void put_u16(std::byte* at, std::uint16_t v) { std::memcpy(at, &v, 2); }
void put_u64(std::byte* at, std::uint64_t v) { std::memcpy(at, &v, 8); }

// One entry: its record, a zeroed record, then the name and type strings.
Dword write_entry(const admin::DirectoryEntry& e, std::byte* buffer, Dword length) {
  // Both byte strings include a two-byte terminator, so "Beep" takes 10 bytes. The lengths stored
  // in the record below subtract it again: length 8, maximum length 10.
  auto name = utf16_bytes(e.name, true);
  auto type = utf16_bytes(e.type, true);
  bool strings = e.form != admin::EntryForm::NoStrings;
  // The total covers the record, the zeroed record that ends the list, and the strings unless the
  // form leaves them out.
  auto needed = static_cast<Dword>(2 * kObjectDirectoryInformationSize + (strings ? name.size() + type.size() : 0));
  // Nothing is written when the buffer is too small. The caller recognises this by comparing the
  // result with its own length.
  if (length < needed) return needed;
  // Clearing first supplies the empty second record and the padding between the fields written
  // below.
  std::memset(buffer, 0, needed);
  auto base = reinterpret_cast<std::uint64_t>(buffer);
  auto name_at = 2 * kObjectDirectoryInformationSize;
  auto type_at = name_at + name.size();
  if (strings) {
    std::memcpy(buffer + name_at, name.data(), name.size());
    std::memcpy(buffer + type_at, type.data(), type.size());
  }
  // The form changes only how the name is described, not the string bytes. For "Beep" the length
  // is 8 when Proper, 0 for ZeroLength and 7 for OddLength, while the maximum length stays 10.
  auto name_length = static_cast<std::uint16_t>(name.size() - 2);
  std::uint64_t name_pointer = base + name_at;
  switch (e.form) {
    case admin::EntryForm::ZeroLength: name_length = 0; break;
    case admin::EntryForm::OddLength: name_length = static_cast<std::uint16_t>(name_length - 1); break;
    case admin::EntryForm::OutsideBuffer:
    // The pointer is set 64 bytes past the end of the caller's whole buffer, not past the part
    // used, so it lies outside whatever length was passed.
    case admin::EntryForm::NoStrings: name_pointer = base + length + 64; break;
    case admin::EntryForm::Proper: break;
  }
  put_u16(buffer, name_length);
  put_u16(buffer + 2, static_cast<std::uint16_t>(name.size()));
  // The pointer sits at offset 8, after two 16-bit lengths and four bytes of padding, as in a
  // 64-bit UNICODE_STRING. The type string follows the same layout from offset 16.
  put_u64(buffer + 8, name_pointer);
  put_u16(buffer + 16, static_cast<std::uint16_t>(type.size() - 2));
  put_u16(buffer + 18, static_cast<std::uint16_t>(type.size()));
  // Without strings the type pointer is null, although the type lengths above are still filled in.
  put_u64(buffer + 24, strings ? base + type_at : 0);
  return needed;
}

class SimObjectDirectory final : public ObjectDirectory {
 public:
  explicit SimObjectDirectory(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<Handle> open_directory_object(std::u16string_view name, Dword access) override {
    auto text = from_utf16_lossy(name);
    return machine_->impl().call<Handle>(
        kObjectDirectoryFacility, "NtOpenDirectoryObject", text, fmt::format("access 0x{:x}", access),
        [&](Db& db) -> OsResult<Handle> {
          // One row is enough to prove that the directory exists.
          if (!db.query("SELECT 1 FROM object_directory WHERE directory = ?1").args(text).step())
            return std::unexpected(OsError::from_nt(kStatusObjectNameNotFound));
          std::lock_guard lock(mutex_);
          // Handles count up and are not reused, so a closed handle never comes to mean another
          // directory. They are known only to this object.
          auto handle = next_++;
          open_[handle] = text;
          return Handle{handle};
        });
  }

  // The scan position lives in the caller's `context`, not with the handle, so two scans over one
  // handle don't disturb each other. The entries are read anew on each call; if the list is
  // replaced during a scan, the position counts in the new list.
  OsResult<void> query_directory_object(Handle directory, std::byte* buffer, Dword length, bool single_entry,
                                        bool restart_scan, Dword& context, Dword* return_length) override {
    return machine_->impl().call<void>(kObjectDirectoryFacility, "NtQueryDirectoryObject", "",
                                       fmt::format("context {}", context), [&](Db& db) -> OsResult<void> {
                                         std::string name;
                                         {
                                           // The lock covers only the handle table; the name is
                                           // copied out so that the database is read without
                                           // holding it.
                                           std::lock_guard lock(mutex_);
                                           auto it = open_.find(directory.value);
                                           if (it == open_.end()) return os_fail(kErrorInvalidHandle);
                                           name = it->second;
                                         }
                                         (void)single_entry;  // one entry per call, as the callers ask
                                         if (restart_scan) context = 0;
                                         auto entries = read_entries(db, name);
                                         // `context` is the index of the next entry. The 18 seeded
                                         // devices are returned for 0 to 17, and 18 ends the scan.
                                         if (context >= entries.size())
                                           return std::unexpected(OsError::from_nt(kStatusNoMoreEntries));
                                         auto needed = write_entry(entries[context], buffer, length);
                                         // The needed size is reported even when the buffer is too
                                         // small, so the caller can enlarge it and retry.
                                         if (return_length) *return_length = needed;
                                         if (length < needed)
                                           return std::unexpected(OsError::from_nt(kStatusBufferTooSmall));
                                         // Advanced only after success: a retry after
                                         // STATUS_BUFFER_TOO_SMALL gets the same entry instead of
                                         // skipping it.
                                         ++context;
                                         return {};
                                       });
  }

  OsResult<void> close(Handle handle) override {
    return machine_->impl().call<void>(kObjectDirectoryFacility, "NtClose", "", "", [&](Db&) -> OsResult<void> {
      std::lock_guard lock(mutex_);
      // Closing a handle twice, or one that was not opened here, fails with ERROR_INVALID_HANDLE.
      if (open_.erase(handle.value) == 0) return os_fail(kErrorInvalidHandle);
      return {};
    });
  }

 private:
  std::shared_ptr<Machine> machine_;
  std::mutex mutex_;
  std::uint64_t next_ = 0x7E000;
  std::map<std::uint64_t, std::string> open_;
};

}  // namespace

const FacilityTables kObjectDirectoryTables{
    .facility = "objects",
    .create_sql = kObjectDirectorySchema,
    .tables = kObjectDirectoryTableNames,
    .seed = seed_objects,
};

std::shared_ptr<ObjectDirectory> make_sim_object_directory(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimObjectDirectory>(std::move(machine));
}

}  // namespace platform::sim

namespace platform::sim::admin {

// A directory without entries gives an empty list here, while opening it through the simulated
// call fails.
OsResult<std::vector<DirectoryEntry>> directory_entries(Machine& machine, const std::u16string& directory) {
  using Out = std::vector<DirectoryEntry>;
  return machine.impl().admin<Out>([&](Db& db) -> OsResult<Out> { return read_entries(db, to_wtf8(directory)); });
}

OsResult<void> set_directory_entries(Machine& machine, const std::u16string& directory,
                                     const std::vector<DirectoryEntry>& entries) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    write_entries(db, to_wtf8(directory), entries);
    return {};
  });
}

}  // namespace platform::sim::admin
