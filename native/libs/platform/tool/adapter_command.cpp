// hv-platform adapter: the network adapters GetAdaptersInfo lists.
#include "args.hpp"
#include "platform/sim/network_admin.hpp"

namespace hv_platform {

namespace admin = platform::sim::admin;

// Shows or changes the machine's list of network adapters, one subcommand per call, and turns each
// outcome into an exit code. Every change stores a whole list: clear an empty one, from-host one
// taken from the host, and add the current list with one entry appended.
int adapter_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() == 1 && w[0] == "list") {
    auto adapters = admin::network_adapters(machine);
    if (!adapters) return fail_with(adapters.error());
    for (const auto& a : *adapters)
      fmt::print("{:<24}  {:>3}  {}  {}\n", admin::hardware_address_text(a), a.type, a.adapter_name, a.description);
    return kExitOk;
  }
  if (w.size() == 1 && (w[0] == "clear" || w[0] == "from-host")) {
    auto done =
        w[0] == "clear" ? admin::set_network_adapters(machine, {}) : admin::seed_network_adapters_from_host(machine);
    return done ? kExitOk : fail_with(done.error());
  }
  if (w.size() == 2 && w[0] == "add") {
    auto adapters = admin::network_adapters(machine);
    if (!adapters) return fail_with(adapters.error());
    platform::IpAdapterInfo base;
    // Name and index both follow from the present count: with two adapters stored, the next is
    // "adapter2" with index 3. The description falls back to the name.
    base.adapter_name = args.option("name").value_or(fmt::format("adapter{}", adapters->size()));
    base.description = args.option("description").value_or(base.adapter_name);
    base.index = base.combo_index = static_cast<platform::Dword>(adapters->size() + 1);
    auto adapter = admin::with_hardware_address(base, w[1]);
    if (!adapter) return usage_error("the address is 1 to 8 hex bytes separated by ':'");
    // An address of any length but six bytes marks the adapter as a tunnel.
    if (adapter->address_length != 6) adapter->type = platform::kIfTypeTunnel;
    adapters->push_back(*adapter);
    auto done = admin::set_network_adapters(machine, *adapters);
    return done ? kExitOk : fail_with(done.error());
  }
  return usage_error("adapter list|clear|from-host|add ADDRESS [--name N] [--description D]");
}

}  // namespace hv_platform
