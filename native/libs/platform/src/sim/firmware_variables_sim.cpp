// The UEFI variables of the simulated machine: by default those of an exam
// PC with secure boot on; or, when switched to the host, this host's
// efivarfs. Reading them needs the system-environment privilege enabled, as
// on Windows; an elevated token holds it, and what a process enables is the
// process's own (kept in this process, never on the machine).
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "linux/host_firmware.hpp"
#include "platform/backends.hpp"
#include "platform/sim/firmware_admin.hpp"
#include "platform/utf16.hpp"
#include "sim/firmware_facility.hpp"

namespace platform::sim {

namespace {

// Simulates the two system calls that list and read UEFI variables, and the privilege calls that
// unlock them. The order matters: a caller looks up the privilege's identifier, enables it with an
// elevated token, and only then gets past the check at the head of both variable calls. Enabled
// privileges sit in one set for the whole process, where the two classes meet. Variables come from
// the table or from the host, decided anew on each call by the firmware_source row. The admin part
// supplies sample sets and changes table and source.
constexpr std::string_view kFirmwareVariablesFacility = "firmware";
constexpr std::uint32_t kStatusInvalidInfoClass = 0xC0000003;

// The check on id keeps firmware_source to a single row. Seeding does not write it, and its
// absence means the machine's own table is used.
constexpr std::string_view kFirmwareVariablesSchema = R"sql(
CREATE TABLE IF NOT EXISTS firmware_variables (
  list_order INTEGER PRIMARY KEY, vendor TEXT NOT NULL, name TEXT NOT NULL, attributes INTEGER NOT NULL,
  value BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS firmware_source (id INTEGER PRIMARY KEY CHECK (id = 1), host INTEGER NOT NULL);
)sql";

constexpr std::string_view kFirmwareVariablesTableNames[] = {"firmware_variables", "firmware_source"};

std::vector<admin::FirmwareVariableRecord> read_variables(Db& db) {
  std::vector<admin::FirmwareVariableRecord> out;
  auto q = db.query("SELECT vendor, name, attributes, value FROM firmware_variables ORDER BY list_order");
  while (q.step()) {
    admin::FirmwareVariableRecord v;
    // A vendor text that does not parse turns into the zero GUID instead of failing the whole
    // read.
    v.vendor = parse_guid(q.text(0)).value_or(Guid{});
    // Names are kept as WTF-8, which, unlike UTF-8, can also carry unpaired surrogates, so a
    // UTF-16 name comes back unchanged.
    v.name = from_wtf8(q.text(1));
    v.attributes = static_cast<Dword>(q.integer(2));
    for (auto b : q.blob(3)) v.value.push_back(static_cast<std::uint8_t>(b));
    out.push_back(std::move(v));
  }
  return out;
}

// Replaces the whole set; the numbering preserves the vector's order for enumeration.
void write_variables(Db& db, const std::vector<admin::FirmwareVariableRecord>& variables) {
  db.exec("DELETE FROM firmware_variables");
  int order = 0;
  for (const auto& v : variables) {
    auto add = db.query(
        "INSERT INTO firmware_variables(list_order, vendor, name, attributes, value) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    add.args(++order, guid_text(v.vendor), to_wtf8(v.name), v.attributes);
    add.bind(5, std::span<const std::byte>(reinterpret_cast<const std::byte*>(v.value.data()), v.value.size()));
    add.run();
  }
}

void seed_variables(Db& db, const std::filesystem::path&) { write_variables(db, admin::physical_firmware_variables()); }

// The privileges this process enabled, by name.
struct EnabledPrivileges {
  std::mutex mutex;
  // The transparent comparison allows lookups by string view without building a string.
  std::set<std::u16string, std::less<>> names;

  // Takes the lock itself, so it must not be called by code that already holds the mutex.
  bool contains(std::u16string_view name) {
    std::lock_guard lock(mutex);
    return names.contains(name);
  }
};
EnabledPrivileges& enabled_privileges() {
  // One instance for the process, created on first use, which C++ makes thread-safe. Simulated
  // machines living in the same process therefore share their enabled privileges.
  static EnabledPrivileges enabled;
  return enabled;
}

// The privileges the machine knows, with their identifiers as Windows numbers them.
constexpr std::pair<std::u16string_view, Dword> kPrivileges[] = {
    {u"SeTcbPrivilege", 7},       {u"SeBackupPrivilege", 17}, {u"SeRestorePrivilege", 18},
    {u"SeShutdownPrivilege", 19}, {u"SeDebugPrivilege", 20},  {kSeSystemEnvironmentName, 22},
};

// The name list: one VARIABLE_NAME entry per variable, each 4-byte aligned.
std::vector<std::byte> name_list(const std::vector<linux_host::HostVariableName>& names) {
  std::vector<std::byte> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto name = utf16_bytes(names[i].name, true);
    std::size_t size = kVariableNameHeaderSize + name.size();
    // Rounds up to a multiple of 4: 38 becomes 40, while 40 stays 40.
    std::size_t padded = (size + 3) & ~std::size_t{3};
    std::size_t at = out.size();
    // The new bytes start as zero, so the padding after the name needs no writing.
    out.resize(at + padded);
    // The distance from this entry to the next, not from the start of the list; 0 marks the last.
    // Two entries of 40 bytes carry 40 and 0.
    auto next = static_cast<std::uint32_t>(i + 1 < names.size() ? padded : 0);
    // Copied bytewise because the buffer is a plain byte array, not an array of header structs.
    std::memcpy(out.data() + at, &next, 4);
    auto vendor = guid_bytes(names[i].vendor);
    std::memcpy(out.data() + at + 4, vendor.data(), vendor.size());
    std::memcpy(out.data() + at + kVariableNameHeaderSize, name.data(), name.size());
  }
  return out;
}

// A missing row and a stored 0 both mean the machine's own variables.
bool firmware_host_source(Db& db) {
  auto q = db.query("SELECT host FROM firmware_source WHERE id = 1");
  return q.step() && q.integer(0) != 0;
}

OsResult<void> copy_out(std::span<const std::byte> bytes, std::byte* buffer, Dword* length) {
  if (!length) return std::unexpected(OsError::from_nt(0xC000000D));  // STATUS_INVALID_PARAMETER
  // Compared before *length is overwritten with the needed size. A null buffer never fits, not
  // even for an empty value, so a first call with null serves to ask for the size.
  bool fits = buffer && *length >= bytes.size();
  *length = static_cast<Dword>(bytes.size());
  if (!fits) return std::unexpected(OsError::from_nt(kStatusBufferTooSmall));
  // An empty value may have a null data pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return {};
}

class SimFirmwareVariables final : public FirmwareVariables {
 public:
  explicit SimFirmwareVariables(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<void> enumerate_values(Dword information_class, std::byte* buffer, Dword* length) override {
    auto& m = machine_->impl();
    return m.call<void>(kFirmwareVariablesFacility, "NtEnumerateSystemEnvironmentValuesEx", "",
                        fmt::format("class {}", information_class), [&](Db& db) -> OsResult<void> {
                          // Comes before the class check, so without the privilege even an
                          // unsupported class reports the missing privilege.
                          if (!enabled_privileges().contains(kSeSystemEnvironmentName))
                            return std::unexpected(OsError::from_nt(kStatusPrivilegeNotHeld));
                          if (information_class != kVariableInformationNames)
                            return std::unexpected(OsError::from_nt(kStatusInvalidInfoClass));
                          std::vector<linux_host::HostVariableName> names;
                          if (firmware_host_source(db)) {
                            auto host = linux_host::host_variable_names();
                            // A host whose variables cannot be listed looks like a machine whose
                            // firmware offers no such call.
                            if (!host) return std::unexpected(OsError::from_nt(kStatusNotImplemented));
                            names = std::move(*host);
                          } else {
                            // Only vendor and name go into the list; a caller fetches attributes
                            // and value with query_value.
                            for (auto& v : read_variables(db)) names.push_back({v.vendor, std::move(v.name)});
                          }
                          return copy_out(name_list(names), buffer, length);
                        });
  }

  OsResult<void> query_value(std::u16string_view name, const Guid& vendor, std::byte* buffer, Dword* length,
                             Dword* attributes) override {
    auto& m = machine_->impl();
    return m.call<void>(kFirmwareVariablesFacility, "NtQuerySystemEnvironmentValueEx", from_utf16_lossy(name),
                        guid_text(vendor), [&](Db& db) -> OsResult<void> {
                          if (!enabled_privileges().contains(kSeSystemEnvironmentName))
                            return std::unexpected(OsError::from_nt(kStatusPrivilegeNotHeld));
                          // Both sources give the same result type, so errors, attributes and size
                          // are handled alike below.
                          auto found = firmware_host_source(db) ? linux_host::read_host_variable(vendor, name)
                                                                : machine_variable(db, vendor, name);
                          if (!found) return std::unexpected(found.error());
                          // Set before the copy, so a caller asking only for the size, with a null
                          // or short buffer, already receives the attributes.
                          if (attributes) *attributes = found->attributes;
                          return copy_out(found->value, buffer, length);
                        });
  }

 private:
  // Vendor and name must both match exactly, case included. If the table holds a pair twice, the
  // one first in list order wins.
  static OsResult<linux_host::HostVariable> machine_variable(Db& db, const Guid& vendor, std::u16string_view name) {
    for (const auto& v : read_variables(db)) {
      if (v.vendor != vendor || v.name != name) continue;
      linux_host::HostVariable out{v.attributes, {}};
      for (auto b : v.value) out.value.push_back(static_cast<std::byte>(b));
      return out;
    }
    return std::unexpected(OsError::from_nt(kStatusVariableNotFound));
  }

  std::shared_ptr<Machine> machine_;
};

class SimPrivileges final : public Privileges {
 public:
  explicit SimPrivileges(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<Luid> lookup_privilege_value(std::u16string_view name) override {
    return machine_->impl().call<Luid>("security", "LookupPrivilegeValueW", from_utf16_lossy(name), "",
                                       [&](Db&) -> OsResult<Luid> {
                                         // The number becomes the low half of the identifier, with
                                         // 0 as the high half; adjust_token_privileges compares
                                         // against the same form.
                                         for (const auto& [known, value] : kPrivileges)
                                           if (name == known) return Luid{value, 0};
                                         return os_fail(kErrorNoSuchPrivilege);
                                       });
  }

  // An elevated token holds every privilege; another holds none of these.
  // The token is read before the call, outside this machine's transaction.
  OsResult<void> adjust_token_privileges(Handle token, std::span<const LuidAndAttributes> privileges) override {
    auto elevated = token_elevated(token);
    auto& m = machine_->impl();
    return m.call<void>("security", "AdjustTokenPrivileges", fmt::format("handle {}", token.value),
                        fmt::format("{} privileges", privileges.size()), [&](Db&) -> OsResult<void> {
                          // A failed token query is reported only here, so that the attempt still
                          // passes through the machine's call with its operation name and detail.
                          if (!elevated) return std::unexpected(elevated.error());
                          // Changes are gathered first and applied after every entry has passed,
                          // so one unknown privilege in the request leaves the enabled set as it
                          // was.
                          std::vector<std::pair<std::u16string_view, bool>> changes;
                          for (const auto& p : privileges) {
                            auto known =
                                std::find_if(std::begin(kPrivileges), std::end(kPrivileges), [&](const auto& k) {
                                  return p.luid == Luid{k.second, 0};
                                });
                            // Elevation is tested per entry, so an empty request succeeds even
                            // with a token that is not elevated.
                            if (known == std::end(kPrivileges) || !*elevated) return os_fail(kErrorNotAllAssigned);
                            // The name is a view into kPrivileges, which lives as long as the
                            // program. An entry without the enabled bit switches its privilege
                            // off.
                            changes.emplace_back(known->first, (p.attributes & kSePrivilegeEnabled) != 0);
                          }
                          auto& enabled = enabled_privileges();
                          // Held over all changes, so a variable call on another thread sees
                          // either none of them or the full set.
                          std::lock_guard lock(enabled.mutex);
                          for (const auto& [name, on] : changes) {
                            if (on) enabled.names.emplace(name);
                            else if (auto it = enabled.names.find(name); it != enabled.names.end())
                              enabled.names.erase(it);
                          }
                          return {};
                        });
  }

 private:
  // The token's elevation, as the security facility of the current backends
  // (whose handle it is) reads it.
  static OsResult<bool> token_elevated(Handle token) {
    // Starts as 0, the value for a token that is not elevated; any other value read back counts as
    // elevated.
    std::uint32_t elevation = 0;
    Dword size = 0;
    auto read = backends()->security->get_token_information(
        token, kTokenElevation, reinterpret_cast<std::byte*>(&elevation), sizeof elevation, &size);
    if (!read) return std::unexpected(read.error());
    return elevation != 0;
  }

  std::shared_ptr<Machine> machine_;
};

}  // namespace

const FacilityTables kFirmwareVariablesTables{
    .facility = "firmware",
    .create_sql = kFirmwareVariablesSchema,
    .tables = kFirmwareVariablesTableNames,
    .seed = seed_variables,
};

std::shared_ptr<FirmwareVariables> make_sim_firmware_variables(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimFirmwareVariables>(std::move(machine));
}

std::shared_ptr<Privileges> make_sim_privileges(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimPrivileges>(std::move(machine));
}

// Makes the switch available to the display facility, so monitors and variables always change
// source together.
bool uses_host_firmware(Db& db) { return firmware_host_source(db); }

}  // namespace platform::sim

namespace platform::sim::admin {

namespace {

constexpr Guid kMemoryOverwriteRequestControlLock = guid("bb983ccf-151d-40e1-a07b-4a17be168292");

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A signature list whose one certificate carries `subject` (as X.509 holds it: 8-bit text).
std::vector<std::uint8_t> key_list(std::string_view subject) {
  // The first 22 bytes are the same for every subject, and the text follows without a terminator:
  // "revoked boot managers", 21 characters, gives 43 bytes.
  std::vector<std::uint8_t> out{0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94, 0xA7, 0x4A, 0x87, 0xB5, 0xAB,
                                0x15, 0x5C, 0x2B, 0xF0, 0x72, 0x30, 0x82, 0x03, 0x10, 0x30, 0x82};
  auto text = bytes_of(subject);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Sets no attributes, so the record keeps its own default for them.
FirmwareVariableRecord global(std::u16string name, std::vector<std::uint8_t> value) {
  return {kEfiGlobalVariable, std::move(name), std::move(value)};
}

}  // namespace

// The seeded set: secure boot on, setup mode off, and each key variable equal to its default copy,
// as when no keys have been changed. BootOrder holds one 16-bit entry, 0, which points at
// Boot0000.
std::vector<FirmwareVariableRecord> physical_firmware_variables() {
  auto pk = key_list("ASUSTeK MotherBoard PK Certificate");
  auto kek = key_list("ASUSTeK MotherBoard KEK Certificate / Microsoft Corporation KEK CA 2011");
  auto db = key_list("Microsoft Windows Production PCA 2011");
  auto dbx = key_list("revoked boot managers");
  return {
      global(u"Boot0000", bytes_of("Windows Boot Manager")),
      global(u"BootOrder", {0, 0}),
      global(u"SecureBoot", {1}),
      global(u"SetupMode", {0}),
      global(u"PK", pk),
      global(u"PKDefault", pk),
      global(u"KEK", kek),
      global(u"KEKDefault", kek),
      global(u"db", db),
      global(u"dbDefault", db),
      global(u"dbx", dbx),
      global(u"dbxDefault", dbx),
      {kMemoryOverwriteRequestControlLock, u"MemoryOverwriteRequestControlLock", {0}},
  };
}

// Also reports secure boot on, but differs from the physical set in its contents: one key list
// serves as both PK and KEK, the boot entry is another, and there are no dbx, dbDefault or
// MemoryOverwriteRequestControlLock variables.
std::vector<FirmwareVariableRecord> virtual_firmware_variables() {
  auto pk = key_list("Red Hat Secure Boot (PK/KEK key 1)");
  return {
      global(u"Boot0000", bytes_of("UiApp")),
      global(u"BootOrder", {0, 0}),
      global(u"SecureBoot", {1}),
      global(u"SetupMode", {0}),
      global(u"PK", pk),
      global(u"PKDefault", pk),
      global(u"KEK", pk),
      global(u"KEKDefault", pk),
      global(u"db", key_list("Microsoft Windows Production PCA 2011")),
  };
}

// Reads the machine's table even while the host is the source, so it may differ from what the
// variable calls return.
OsResult<std::vector<FirmwareVariableRecord>> firmware_variables(Machine& machine) {
  using Out = std::vector<FirmwareVariableRecord>;
  return machine.impl().admin<Out>([](Db& db) -> OsResult<Out> { return read_variables(db); });
}

OsResult<void> set_firmware_variables(Machine& machine, const std::vector<FirmwareVariableRecord>& variables) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    write_variables(db, variables);
    return {};
  });
}

// Writes only the source row, replacing the earlier one. The table's variables and monitors stay,
// so switching off brings them back. Device lists already open keep the monitors they were opened
// with.
OsResult<void> use_host_firmware(Machine& machine, bool on) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.query("INSERT OR REPLACE INTO firmware_source(id, host) VALUES (1, ?1)").bind(1, on ? 1 : 0).run();
    return {};
  });
}

OsResult<bool> uses_host_firmware(Machine& machine) {
  return machine.impl().admin<bool>([](Db& db) -> OsResult<bool> { return firmware_host_source(db); });
}

}  // namespace platform::sim::admin
