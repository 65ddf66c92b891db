#include "lockdown_windows/network.hpp"

#include <vector>

#include "logging/log.hpp"
#include "platform/backends.hpp"

namespace lockdown_windows::network {

namespace {

constexpr const char* kNetworkTarget = "lockdown_windows::network";
using Prefix = std::array<std::uint8_t, 3>;

std::expected<std::uint8_t, base::Report<NetworkError>> parse_byte(std::string_view part) {
  if (part.empty()) return base::fail(NetworkError::Empty());
  if (part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return base::fail(NetworkError::InvalidDigit());
  unsigned value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return base::fail(NetworkError::InvalidDigit());
    value = value * 16 + digit;
    if (value > 0xFF) return base::fail(NetworkError::PosOverflow());
  }
  return static_cast<std::uint8_t>(value);
}

// The adapter list in GetAdaptersInfo's buffer protocol: one adapter's worth
// first, then once the size it asked for.
platform::OsResult<std::vector<platform::IpAdapterInfo>> read_adapters() {
  auto facility = platform::network_adapters();
  platform::Dword size = platform::kIpAdapterInfoSize;
  auto adapters = facility->get_adapters_info(size);
  if (!adapters && adapters.error().is_win32(platform::kErrorBufferOverflow))
    adapters = facility->get_adapters_info(size);
  return adapters;
}

}  // namespace

std::string display(const NetworkError& error) {
  switch (error.kind()) {
    case NetworkError::Kind::Empty: return "cannot parse integer from empty string";
    case NetworkError::Kind::InvalidDigit: return "invalid digit found in string";
    case NetworkError::Kind::PosOverflow: return "number too large to fit in target type";
    case NetworkError::Kind::TooFewBytes: return "address prefix has fewer than three bytes";
    case NetworkError::Kind::AdapterList: return "failed to read network adapters: " + error.text();
  }
  return {};
}

std::expected<Prefix, base::Report<NetworkError>> parse_address_prefix(std::string_view text) {
  Prefix prefix{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    auto end = text.find(':', start);
    auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto byte = HV_TRY(parse_byte(part));
    if (count < prefix.size()) prefix[count] = byte;
    ++count;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (count < prefix.size()) return base::fail(NetworkError::TooFewBytes());
  return prefix;
}

std::expected<bool, base::Report<NetworkError>> find_mac_addresses(std::span<const std::string> addresses) {
  auto adapters = read_adapters();
  if (!adapters) {
    if (adapters.error().is_win32(platform::kErrorNoData)) return false;
    HV_WARN(kNetworkTarget, "failed to read network adapters", {"err", platform::display(adapters.error())});
    return base::fail(NetworkError::AdapterList(platform::display(adapters.error())));
  }
  std::vector<Prefix> prefixes;
  prefixes.reserve(addresses.size());
  for (const auto& text : addresses) prefixes.push_back(HV_TRY(parse_address_prefix(text)));
  for (const auto& adapter : *adapters) {
    if (adapter.address_length != 6) continue;
    for (const auto& prefix : prefixes)
      if (std::equal(prefix.begin(), prefix.end(), adapter.address.begin())) return true;
  }
  return false;
}

}  // namespace lockdown_windows::network
