// hv-platform display, objects and firmware: the monitors' EDID blocks, the
// kernel object directories and the UEFI variables that the virtual-machine
// tests read.
#include "args.hpp"
#include "platform/sim/firmware_admin.hpp"
#include "platform/utf16.hpp"

namespace hv_platform {

namespace admin = platform::sim::admin;

// Three commands over the machine's monitors, kernel object directories and firmware variables.
// Each reads its state through the admin calls, prints it or stores a replacement, and turns an
// error into the exit code. The presets swap in a complete set that looks like a physical or a
// virtual machine. The host switch belongs to the firmware command, and its listing names monitors
// and variables together.
int display_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() == 1 && w[0] == "list") {
    auto monitors = admin::monitors(machine);
    if (!monitors) return fail_with(monitors.error());
    for (const auto& m : *monitors)
      fmt::print("{:>4} bytes  {}  {}\n", m.edid.size(), m.friendly_name.value_or("-"),
                 m.device_description.value_or("-"));
    return kExitOk;
  }
  if (w.size() == 2 && w[0] == "preset" && (w[1] == "physical" || w[1] == "virtual")) {
    // Either preset leaves exactly one monitor. The virtual one has no friendly name, which
    // display list shows as "-".
    auto done = w[1] == "physical"
                    ? admin::set_monitors(machine, {{admin::physical_edid(), "DELL P2419H", "Generic PnP Monitor"}})
                    : admin::set_monitors(machine, {{admin::virtual_edid(), std::nullopt, "Generic Non-PnP Monitor"}});
    return done ? kExitOk : fail_with(done.error());
  }
  return usage_error("display list|preset physical|virtual");
}

int objects_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  auto directory = platform::to_utf16(args.option("dir").value_or("\\Device"));
  // Read before the words are looked at, since every subcommand needs the entries. A directory
  // that cannot be read is therefore reported even when the subcommand is wrong.
  auto entries = admin::directory_entries(machine, directory);
  if (!entries) return fail_with(entries.error());
  if (w.size() == 1 && w[0] == "list") {
    for (const auto& e : *entries)
      fmt::print("{}  {}\n", platform::from_utf16_lossy(e.name), platform::from_utf16_lossy(e.type));
    return kExitOk;
  }
  if (w.size() == 2 && (w[0] == "add" || w[0] == "remove")) {
    auto name = platform::to_utf16(w[1]);
    // Done for add as well as remove: adding a name that exists replaces its entry, so there is no
    // duplicate, and removing a name that is absent succeeds without a change. The comparison is
    // exact, including case.
    std::erase_if(*entries, [&](const admin::DirectoryEntry& e) { return e.name == name; });
    if (w[0] == "add") entries->push_back({name, platform::to_utf16(args.option("type").value_or("Device"))});
    // Writes the whole edited list back, not just the one entry.
    auto done = admin::set_directory_entries(machine, directory, *entries);
    return done ? kExitOk : fail_with(done.error());
  }
  return usage_error("objects list|add NAME [--type T]|remove NAME [--dir \\Device]");
}

int firmware_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() == 1 && w[0] == "list") {
    auto host = admin::uses_host_firmware(machine);
    if (!host) return fail_with(host.error());
    // While the host's firmware is in use, its variables are not listed, just this one line.
    if (*host) {
      fmt::print("this host's monitors and variables\n");
      return kExitOk;
    }
    auto variables = admin::firmware_variables(machine);
    if (!variables) return fail_with(variables.error());
    for (const auto& v : *variables)
      fmt::print("{}-{}  {} bytes\n", platform::from_utf16_lossy(v.name), platform::guid_text(v.vendor),
                 v.value.size());
    return kExitOk;
  }
  if (w.size() == 2 && w[0] == "preset" && (w[1] == "physical" || w[1] == "virtual")) {
    auto done = admin::set_firmware_variables(
        machine, w[1] == "physical" ? admin::physical_firmware_variables() : admin::virtual_firmware_variables());
    return done ? kExitOk : fail_with(done.error());
  }
  if (w.size() == 1 && (w[0] == "from-host" || w[0] == "simulated")) {
    auto done = admin::use_host_firmware(machine, w[0] == "from-host");
    return done ? kExitOk : fail_with(done.error());
  }
  return usage_error("firmware list|preset physical|virtual|from-host|simulated");
}

}  // namespace hv_platform
