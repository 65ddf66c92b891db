// The monitors of the simulated machine: a list of EDID blocks with their
// names, by default one desk monitor; or, when switched to the host, the
// monitors of this host's display connectors.
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "linux/host_firmware.hpp"
#include "platform/display_devices.hpp"
#include "platform/sim/firmware_admin.hpp"
#include "sim/facilities.hpp"
#include "sim/firmware_facility.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

namespace {

// Simulates the setup and registry calls through which a program finds monitors and reads their
// EDID. Opening a list takes a snapshot, from the table or from the host's connectors, and the
// index-based calls work on that snapshot, so later changes to the table do not reach a list
// already open. Opening a device key copies one monitor's EDID under a handle of its own. Lists,
// keys and the handle counter share one mutex. The admin part at the end builds sample EDID blocks
// and reads or replaces the table.
constexpr std::string_view kDisplayFacility = "display";

// Both text columns may be null; a null text makes the matching property query fail with
// kErrorInvalidData instead of giving an empty string.
constexpr std::string_view kDisplaySchema = R"sql(
CREATE TABLE IF NOT EXISTS monitors (
  list_order INTEGER PRIMARY KEY, edid BLOB NOT NULL, friendly_name TEXT, device_description TEXT);
)sql";

constexpr std::string_view kDisplayTableNames[] = {"monitors"};

std::vector<admin::MonitorRecord> read_monitors(Db& db) {
  std::vector<admin::MonitorRecord> out;
  auto q = db.query("SELECT edid, friendly_name, device_description FROM monitors ORDER BY list_order");
  while (q.step()) {
    admin::MonitorRecord m;
    for (auto b : q.blob(0)) m.edid.push_back(static_cast<std::uint8_t>(b));
    m.friendly_name = q.optional_text(1);
    m.device_description = q.optional_text(2);
    out.push_back(std::move(m));
  }
  return out;
}

// Replaces the whole table instead of merging. Rows are numbered from 1 in vector order and
// read_monitors sorts by that number, so the first element becomes index 0 of a device list.
void write_monitors(Db& db, const std::vector<admin::MonitorRecord>& monitors) {
  db.exec("DELETE FROM monitors");
  int order = 0;
  for (const auto& m : monitors) {
    auto add =
        db.query("INSERT INTO monitors(list_order, edid, friendly_name, device_description) VALUES (?1, ?2, ?3, ?4)");
    add.bind(1, ++order);
    // The blob is bound as std::byte while the record holds uint8_t, so this views the same memory
    // under the other type.
    add.bind(2, std::span<const std::byte>(reinterpret_cast<const std::byte*>(m.edid.data()), m.edid.size()));
    add.bind(3, m.friendly_name);
    add.bind(4, m.device_description);
    add.run();
  }
}

void seed_monitors(Db& db, const std::filesystem::path&) {
  write_monitors(db, {{admin::physical_edid(), "DELL P2419H", "Generic PnP Monitor"}});
}

// This host's connected monitors, named as Windows names a monitor it has no driver for.
std::vector<admin::MonitorRecord> host_monitors() {
  std::vector<admin::MonitorRecord> out;
  // With no friendly name, a query for kSpdrpFriendlyName fails on a host monitor and only the
  // device description can be read.
  for (auto& m : linux_host::host_monitors()) out.push_back({std::move(m.edid), std::nullopt, "Generic PnP Monitor"});
  return out;
}

// Copies `bytes` out with the size protocol of the registry and setup calls.
OsResult<void> copy_out(std::span<const std::uint8_t> bytes, std::byte* data, Dword* size, Dword too_small) {
  auto needed = static_cast<Dword>(bytes.size());
  // Must be worked out before the next line, because *size is the capacity on entry and the needed
  // size on return. A 128-byte EDID offered 64 bytes leaves *size at 128 and copies nothing; a
  // null `data` takes the same path.
  bool fits = data && *size >= needed;
  *size = needed;
  if (!fits) return os_fail(too_small);
  std::memcpy(data, bytes.data(), bytes.size());
  return {};
}

class SimDisplayDevices final : public DisplayDevices {
 public:
  explicit SimDisplayDevices(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<Handle> get_monitor_devices(Dword flags) override {
    return call<Handle>("SetupDiGetClassDevsW", fmt::format("flags 0x{:x}", flags), [&](Db& db) -> OsResult<Handle> {
      std::lock_guard lock(mutex_);
      // Lists and keys draw from the same counter, so a number given to a list is never also a
      // key.
      auto handle = next_++;
      // The source is chosen once for each list; switching to or from the host afterwards affects
      // only lists opened later.
      lists_[handle] = uses_host_firmware(db) ? host_monitors() : read_monitors(db);
      return Handle{handle};
    });
  }

  OsResult<void> enum_device_info(Handle list, Dword index) override {
    return call<void>("SetupDiEnumDeviceInfo", fmt::format("index {}", index), [&](Db&) -> OsResult<void> {
      // Only the lookup matters here. An index past the end gives kErrorNoMoreItems, which is how
      // a caller counting up from 0 learns that it has seen the whole list.
      auto monitor = find(list, index);
      if (!monitor) return std::unexpected(monitor.error());
      return {};
    });
  }

  OsResult<Handle> open_device_key(Handle list, Dword index) override {
    return call<Handle>("SetupDiOpenDevRegKey", fmt::format("index {}", index), [&](Db&) -> OsResult<Handle> {
      auto monitor = find(list, index);
      if (!monitor) return std::unexpected(monitor.error());
      // Taken only after find has returned: find locks the same mutex, and std::mutex cannot be
      // locked twice by one thread.
      std::lock_guard lock(mutex_);
      auto handle = next_++;
      // The key owns a copy of the bytes, so it still answers after its list has been destroyed.
      keys_[handle] = (*monitor)->edid;
      return Handle{handle};
    });
  }

  OsResult<void> query_device_key_value(Handle key, std::string_view name, std::byte* data, Dword* size) override {
    return call<void>("RegQueryValueExA", std::string(name), "", [&](Db&) -> OsResult<void> {
      std::lock_guard lock(mutex_);
      auto it = keys_.find(key.value);
      if (it == keys_.end()) return os_fail(kErrorInvalidHandle);
      // Only the exact name "EDID" exists under a key, and a monitor without EDID bytes looks the
      // same as one whose value is missing.
      if (name != "EDID" || it->second.empty()) return os_fail(kErrorFileNotFound);
      return copy_out(it->second, data, size, kErrorMoreData);
    });
  }

  OsResult<void> close_device_key(Handle key) override {
    return call<void>("RegCloseKey", "", [&](Db&) -> OsResult<void> {
      std::lock_guard lock(mutex_);
      // erase returns the number of entries removed, so an unknown handle and one closed before
      // both come out as 0.
      if (keys_.erase(key.value) == 0) return os_fail(kErrorInvalidHandle);
      return {};
    });
  }

  OsResult<void> get_device_registry_property(Handle list, Dword index, Dword property, std::byte* data,
                                              Dword* size) override {
    return call<void>("SetupDiGetDeviceRegistryPropertyA", fmt::format("index {} property {}", index, property),
                      [&](Db&) -> OsResult<void> {
                        auto monitor = find(list, index);
                        if (!monitor) return std::unexpected(monitor.error());
                        // The empty optional at the end is a temporary, so the whole expression
                        // yields a copy, which the const reference keeps alive. A property other
                        // than these two ends up empty and fails like a missing text.
                        const auto& text = property == kSpdrpFriendlyName ? (*monitor)->friendly_name
                                           : property == kSpdrpDeviceDesc ? (*monitor)->device_description
                                                                          : std::optional<std::string>{};
                        if (!text) return os_fail(kErrorInvalidData);
                        std::vector<std::uint8_t> bytes(text->begin(), text->end());
                        // The closing zero counts towards the size: "DELL P2419H" has 11
                        // characters and needs 12 bytes.
                        bytes.push_back(0);
                        // Same size protocol as the EDID read, but a short buffer is reported here
                        // as kErrorInsufficientBuffer, not kErrorMoreData.
                        return copy_out(bytes, data, size, kErrorInsufficientBuffer);
                      });
  }

  OsResult<void> destroy_device_info_list(Handle list) override {
    return call<void>("SetupDiDestroyDeviceInfoList", "", [&](Db&) -> OsResult<void> {
      std::lock_guard lock(mutex_);
      if (lists_.erase(list.value) == 0) return os_fail(kErrorInvalidHandle);
      return {};
    });
  }

 private:
  // Two overloads told apart by argument count: this one is for calls without a subject and passes
  // an empty one, the other takes the subject before the detail.
  template <class T, class Body>
  OsResult<T> call(std::string_view operation, std::string detail, Body&& body) {
    return machine_->impl().call<T>(kDisplayFacility, operation, "", detail, std::forward<Body>(body));
  }
  template <class T, class Body>
  OsResult<T> call(std::string_view operation, std::string subject, std::string detail, Body&& body) {
    return machine_->impl().call<T>(kDisplayFacility, operation, subject, detail, std::forward<Body>(body));
  }

  // Tells a bad handle from an index past the end. The pointer leads into lists_ and holds until
  // that list is destroyed; opening further lists does not move it, since std::map keeps its
  // elements in place.
  OsResult<const admin::MonitorRecord*> find(Handle list, Dword index) {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(list.value);
    if (it == lists_.end()) return os_fail(kErrorInvalidHandle);
    if (index >= it->second.size()) return os_fail(kErrorNoMoreItems);
    return &it->second[index];
  }

  std::shared_ptr<Machine> machine_;
  std::mutex mutex_;
  std::uint64_t next_ = 0x7D000;
  std::map<std::uint64_t, std::vector<admin::MonitorRecord>> lists_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> keys_;
};

}  // namespace

const FacilityTables kDisplayTables{
    .facility = "display",
    .create_sql = kDisplaySchema,
    .tables = kDisplayTableNames,
    .seed = seed_monitors,
};

std::shared_ptr<DisplayDevices> make_sim_display_devices(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimDisplayDevices>(std::move(machine));
}

}  // namespace platform::sim

namespace platform::sim::admin {

namespace {

// Builds a 128-byte EDID base block. Fields not written here stay zero, and the checksum has to
// come last because it covers the other 127 bytes.
std::vector<std::uint8_t> edid_block(std::uint16_t manufacturer, std::uint16_t product, std::uint32_t serial,
                                     std::string_view name, bool intact) {
  std::vector<std::uint8_t> e(128, 0);
  const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), e.begin());
  // The manufacturer is stored high byte first, product and serial low byte first: product 0xA0C4
  // becomes C4 at offset 10 and A0 at 11.
  e[8] = static_cast<std::uint8_t>(manufacturer >> 8);
  e[9] = static_cast<std::uint8_t>(manufacturer);
  e[10] = static_cast<std::uint8_t>(product);
  e[11] = static_cast<std::uint8_t>(product >> 8);
  for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  e[18] = 1;
  e[19] = 4;
  if (!name.empty()) {
    e[54] = 0x02;  // a detailed timing first (148.5 MHz pixel clock)
    e[55] = 0x3A;
    // The second 18-byte descriptor starts at 54 + 18 = 72. Tag 0xFC in its byte 3 marks a monitor
    // name, whose 13 characters start at byte 5.
    e[72 + 3] = 0xFC;
    std::string text(name);
    // A newline ends the name and spaces fill the rest, so "DELL P2419H" gets the newline and one
    // space. Text beyond 13 characters is cut off.
    text += '\n';
    text.resize(13, ' ');
    std::copy(text.begin(), text.end(), e.begin() + 72 + 5);
  }
  unsigned sum = 0;
  for (int i = 0; i < 127; ++i) sum += e[i];
  // Brings the sum of all 128 bytes to a multiple of 256; a block that is not intact gets one
  // more. For virtual_edid the first 127 bytes sum to 1535, which is 255 modulo 256, so the right
  // value would be 1 and 2 is stored.
  e[127] = static_cast<std::uint8_t>((256 - sum % 256) % 256 + (intact ? 0 : 1));
  return e;
}

}  // namespace

// "DEL": D 4, E 5, L 12 in three 5-bit letters.
std::vector<std::uint8_t> physical_edid() {
  // The letters pack to 0x10AC, stored as the bytes 10 and AC.
  return edid_block((4 << 10) | (5 << 5) | 12, 0xA0C4, 0x4C4E3632, "DELL P2419H", true);
}
// A block with a valid header but zero ids, no name descriptor and a checksum that is off by one.
std::vector<std::uint8_t> virtual_edid() { return edid_block(0, 0, 0, "", false); }

OsResult<std::vector<MonitorRecord>> monitors(Machine& machine) {
  using Out = std::vector<MonitorRecord>;
  return machine.impl().admin<Out>([](Db& db) -> OsResult<Out> { return read_monitors(db); });
}

// Takes effect for device lists opened afterwards, and only while the machine is not switched to
// the host's monitors.
OsResult<void> set_monitors(Machine& machine, const std::vector<MonitorRecord>& list) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    write_monitors(db, list);
    return {};
  });
}

}  // namespace platform::sim::admin
