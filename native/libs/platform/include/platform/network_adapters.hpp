// The network adapters as the IP helper lists them (iphlpapi).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// GetAdaptersInfo answers ERROR_BUFFER_OVERFLOW and ERROR_NO_DATA (types.hpp).

// sizeof(IP_ADAPTER_INFO) on x64: what each adapter takes of the caller's buffer.
inline constexpr Dword kIpAdapterInfoSize = 704;

// MIB_IF_TYPE_* values of IP_ADAPTER_INFO::Type.
inline constexpr Dword kIfTypeEthernet = 6;
inline constexpr Dword kIfTypeLoopback = 24;
inline constexpr Dword kIfTypeIeee80211 = 71;
inline constexpr Dword kIfTypeTunnel = 131;

// The fields of one IP_ADAPTER_INFO that callers read.
struct IpAdapterInfo {
  Dword combo_index = 0;
  std::string adapter_name;  // the adapter's GUID text
  std::string description;
  Dword address_length = 0;                 // bytes of `address` in use (at most 8)
  std::array<std::uint8_t, 8> address{};    // the hardware address
  Dword index = 0;
  Dword type = kIfTypeEthernet;
  friend bool operator==(const IpAdapterInfo&, const IpAdapterInfo&) = default;
};

class NetworkAdapters {
 public:
  virtual ~NetworkAdapters() = default;

  // GetAdaptersInfo. `size` in: the caller's buffer size in bytes; out: the
  // size the list needs (kIpAdapterInfoSize per adapter). ERROR_BUFFER_OVERFLOW
  // when the buffer is too small, ERROR_NO_DATA when there is no adapter; the
  // adapters in the order the system lists them otherwise.
  virtual OsResult<std::vector<IpAdapterInfo>> get_adapters_info(Dword& size) = 0;
};

}  // namespace platform
