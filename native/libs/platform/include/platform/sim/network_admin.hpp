// Direct views and changes of the simulated machine's network adapters, for
// tests and the command-line tool (no faults, no journal).
#pragma once

#include <vector>

#include "platform/network_adapters.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

// The adapters in list order.
OsResult<std::vector<IpAdapterInfo>> network_adapters(Machine& machine);
// Replaces every adapter (an empty list: a machine without adapters).
OsResult<void> set_network_adapters(Machine& machine, const std::vector<IpAdapterInfo>& adapters);
// Replaces the adapters by this host's interfaces that have a hardware
// address (loopback left out), as GetAdaptersInfo would list them.
OsResult<void> seed_network_adapters_from_host(Machine& machine);

// "08:00:27:5a:11:02" and back; nothing when the text is not 1 to 8 hex
// bytes separated by ':' or '-'.
std::string hardware_address_text(const IpAdapterInfo& adapter);
std::optional<IpAdapterInfo> with_hardware_address(IpAdapterInfo adapter, std::string_view text);

}  // namespace platform::sim::admin
