// The network adapters of the simulated machine: a list of adapters with their
// hardware addresses, by default the two physical adapters of an exam PC.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "platform/sim/network_admin.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kNetworkAdaptersFacility = "network";

// list_order is the only key, so it alone fixes the order of the adapters; two rows may share a
// name, an address or an index.
constexpr std::string_view kNetworkAdaptersSchema = R"sql(
CREATE TABLE IF NOT EXISTS network_adapters (
  list_order INTEGER PRIMARY KEY, adapter_name TEXT NOT NULL, description TEXT NOT NULL,
  address BLOB NOT NULL, type INTEGER NOT NULL, combo_index INTEGER NOT NULL,
  if_index INTEGER NOT NULL);
)sql";

constexpr std::string_view kNetworkAdaptersTableNames[] = {"network_adapters"};

// Both the GetAdaptersInfo call and the admin reader go through here, so they see the same rows in
// the same order. An empty table gives an empty vector, not an error; the caller decides what that
// means.
std::vector<IpAdapterInfo> read_adapters(Db& db) {
  std::vector<IpAdapterInfo> out;
  auto q = db.query(R"sql(SELECT adapter_name, description, address, type, combo_index, if_index
                          FROM network_adapters ORDER BY list_order)sql");
  while (q.step()) {
    IpAdapterInfo a;
    a.adapter_name = q.text(0);
    a.description = q.text(1);
    auto bytes = q.blob(2);
    // A stored address longer than the fixed array is cut to fit, which keeps the copy below
    // within bounds. A shorter one sets a smaller address_length.
    a.address_length = static_cast<Dword>(std::min<std::size_t>(bytes.size(), a.address.size()));
    for (Dword i = 0; i < a.address_length; ++i) a.address[i] = static_cast<std::uint8_t>(bytes[i]);
    a.type = static_cast<Dword>(q.integer(3));
    a.combo_index = static_cast<Dword>(q.integer(4));
    a.index = static_cast<Dword>(q.integer(5));
    out.push_back(std::move(a));
  }
  return out;
}

// Replaces the whole list rather than merging into it: an adapter missing from the argument is
// gone afterwards, and an empty vector leaves no adapters.
void write_adapters(Db& db, const std::vector<IpAdapterInfo>& adapters) {
  db.exec("DELETE FROM network_adapters");
  auto add = db.query(R"sql(INSERT INTO network_adapters(list_order, adapter_name, description, address,
                              type, combo_index, if_index) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7))sql");
  int order = 0;
  for (const auto& a : adapters) {
    // address_length comes from the caller and may exceed the array, so the span is limited to
    // bytes that exist.
    auto length = std::min<std::size_t>(a.address_length, a.address.size());
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(a.address.data()), length);
    // One prepared insert serves all rows, and it has to be reset before new values can be bound
    // for the next run.
    add.reset();
    add.bind(4, bytes);
    add.bind(1, ++order);
    add.bind(2, a.adapter_name);
    add.bind(3, a.description);
    add.bind(5, static_cast<std::int64_t>(a.type));
    add.bind(6, static_cast<std::int64_t>(a.combo_index));
    add.bind(7, static_cast<std::int64_t>(a.index));
    add.run();
  }
}

// Builds a seed entry with a six-byte address. The one index given is used as both combo_index and
// index, so the two agree, for example 12 and 12 for the wired adapter.
IpAdapterInfo adapter(std::string name, std::string description, std::array<std::uint8_t, 6> mac, Dword type,
                      Dword index) {
  IpAdapterInfo a;
  a.adapter_name = std::move(name);
  a.description = std::move(description);
  a.address_length = 6;
  std::copy(mac.begin(), mac.end(), a.address.begin());
  a.type = type;
  a.combo_index = index;
  a.index = index;
  return a;
}

// An exam PC: wired Intel Ethernet and Intel Wi-Fi, no virtual adapters.
void seed_adapters(Db& db, const std::filesystem::path&) {
  write_adapters(db, {
                         adapter("{6B1C3E52-9D4A-4F0B-8E21-3A7D5C9F0B14}", "Intel(R) Ethernet Connection (17) I219-LM",
                                 {0x00, 0x1B, 0x21, 0x4C, 0x7E, 0x12}, kIfTypeEthernet, 12),
                         adapter("{A0F2D8B7-41C6-4E3D-9B5A-7C2E1F6D8A03}", "Intel(R) Wi-Fi 6E AX211 160MHz",
                                 {0x8C, 0x8D, 0x28, 0x3A, 0x91, 0x5E}, kIfTypeIeee80211, 17),
                     });
}

class SimNetworkAdapters final : public NetworkAdapters {
 public:
  explicit SimNetworkAdapters(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  // `size` goes in as the caller's buffer size and comes out as the size needed, so a caller can
  // ask with 0, get ERROR_BUFFER_OVERFLOW and repeat the call with the returned value.
  OsResult<std::vector<IpAdapterInfo>> get_adapters_info(Dword& size) override {
    using Out = std::vector<IpAdapterInfo>;
    return machine_->impl().call<Out>(kNetworkAdaptersFacility, "GetAdaptersInfo", "", fmt::format("size {}", size),
                                      [&](Db& db) -> OsResult<Out> {
                                        auto adapters = read_adapters(db);
                                        // With no adapters the call fails before `size` is
                                        // touched, so the caller's value stays as it was.
                                        if (adapters.empty()) return os_fail(kErrorNoData);
                                        auto needed = static_cast<Dword>(adapters.size()) * kIpAdapterInfoSize;
                                        // The comparison must come before `size` is overwritten.
                                        // With two adapters, needed is twice kIpAdapterInfoSize,
                                        // and a buffer of exactly that size fits.
                                        bool fits = size >= needed;
                                        size = needed;
                                        if (!fits) return os_fail(kErrorBufferOverflow);
                                        return adapters;
                                      });
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

const FacilityTables kNetworkTables{
    .facility = "network",
    .create_sql = kNetworkAdaptersSchema,
    .tables = kNetworkAdaptersTableNames,
    .seed = seed_adapters,
};

std::shared_ptr<NetworkAdapters> make_sim_network_adapters(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimNetworkAdapters>(std::move(machine));
}

}  // namespace platform::sim

namespace platform::sim::admin {

OsResult<std::vector<IpAdapterInfo>> network_adapters(Machine& machine) {
  using Out = std::vector<IpAdapterInfo>;
  return machine.impl().admin<Out>([](Db& db) -> OsResult<Out> { return read_adapters(db); });
}

OsResult<void> set_network_adapters(Machine& machine, const std::vector<IpAdapterInfo>& adapters) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    write_adapters(db, adapters);
    return {};
  });
}

// Replaces the simulated adapters with the interfaces of the Linux host. If the host's list can't
// be read, it fails before anything is written and the earlier adapters remain.
OsResult<void> seed_network_adapters_from_host(Machine& machine) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return os_fail(kErrorGenFailure);
  std::vector<IpAdapterInfo> adapters;
  for (auto* it = list; it; it = it->ifa_next) {
    // getifaddrs gives an entry per address, so an interface with IPv4 and IPv6 appears several
    // times. Taking the AF_PACKET entries picks those that carry the hardware address; ifa_addr
    // can be null and is tested first.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || (it->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    IpAdapterInfo a;
    a.adapter_name = it->ifa_name;
    a.description = it->ifa_name;
    a.address_length = std::min<Dword>(link->sll_halen, static_cast<Dword>(a.address.size()));
    std::copy_n(link->sll_addr, a.address_length, a.address.begin());
    a.index = static_cast<Dword>(link->sll_ifindex);
    a.combo_index = a.index;
    // The type is derived from the address length alone, so a host Wi-Fi interface with six bytes
    // is also listed as Ethernet.
    a.type = a.address_length == 6 ? kIfTypeEthernet : kIfTypeTunnel;
    adapters.push_back(std::move(a));
  }
  // The names and addresses have been copied into `adapters`, so the list can be released before
  // the write.
  freeifaddrs(list);
  return set_network_adapters(machine, adapters);
}

// Lower-case pairs joined by colons, as in 00:1b:21:4c:7e:12. An address length of 0 gives an
// empty string.
std::string hardware_address_text(const IpAdapterInfo& adapter) {
  std::string out;
  for (Dword i = 0; i < std::min<Dword>(adapter.address_length, 8); ++i)
    out += fmt::format("{}{:02x}", i ? ":" : "", adapter.address[i]);
  return out;
}

// Parses one to eight hex bytes separated by colons or hyphens, which may be mixed, and returns
// the adapter with that address and its other fields unchanged. Malformed text gives nullopt.
std::optional<IpAdapterInfo> with_hardware_address(IpAdapterInfo adapter, std::string_view text) {
  adapter.address = {};
  adapter.address_length = 0;
  std::size_t i = 0;
  // `<=` lets a part start at the very end of the text, so "" and "00:" produce an empty part and
  // are rejected. After the last proper part, i is size + 1 and the loop ends.
  while (i <= text.size()) {
    auto end = text.find_first_of(":-", i);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(i, end - i);
    // A part may be a single digit: "a" is read as 0x0A. A ninth part is refused before it could
    // be stored.
    if (part.empty() || part.size() > 2 || adapter.address_length == 8) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      int digit = std::isxdigit(static_cast<unsigned char>(c)) ? std::stoi(std::string(1, c), nullptr, 16) : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    adapter.address[adapter.address_length++] = static_cast<std::uint8_t>(value);
    i = end + 1;
  }
  return adapter;
}

}  // namespace platform::sim::admin
