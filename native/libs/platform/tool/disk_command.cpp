// hv-platform disk: the volumes of the disk list; removable ones are folders
// below the machine's folder that stand for the mounted sticks.
#include "args.hpp"
#include "platform/sim/disks_admin.hpp"

namespace hv_platform {

namespace admin = platform::sim::admin;

namespace {

// Lists the machine's volumes, inserts, ejects or relabels one, or switches between the host's
// disks and simulated ones. A volume is addressed by its mount path, the same text that insert was
// given and list prints first. Each action is one call whose error becomes the exit code.
int list_disks(platform::sim::Machine& machine) {
  auto disks = admin::disks(machine);
  if (!disks) return fail_with(disks.error());
  for (const auto& d : *disks)
    fmt::print("{:<12}  {:<9}  {:<9}  {:<16}  {}\n", d.mount_path, d.removable ? "removable" : "fixed",
               d.read_only ? "read-only" : "writable", d.label, d.root.string());
  return kExitOk;
}

}  // namespace

int disk_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() == 1 && w[0] == "list") return list_disks(machine);
  if (w.size() == 2 && w[0] == "insert") {
    admin::DiskSpec spec;
    spec.mount_path = w[1];
    spec.label = args.option("label").value_or("");
    spec.read_only = args.flag("read-only");
    // A disk counts as removable unless --fixed is given, while it is writable unless --read-only
    // is.
    spec.removable = !args.flag("fixed");
    // Without --from the field keeps its default, so no source folder is named.
    if (auto from = args.option("from")) spec.content_from = *from;
    auto root = admin::insert_disk(machine, spec);
    if (!root) return fail_with(root.error());
    // Prints the folder that stands for the new volume, so a script can go on to put files in it.
    fmt::print("{}\n", root->string());
    return kExitOk;
  }
  if (w.size() == 2 && w[0] == "eject") {
    auto done = admin::eject_disk(machine, w[1]);
    return done ? kExitOk : fail_with(done.error());
  }
  if (w.size() == 3 && w[0] == "relabel") {
    auto done = admin::relabel_disk(machine, w[1], w[2]);
    return done ? kExitOk : fail_with(done.error());
  }
  if (w.size() == 1 && (w[0] == "from-host" || w[0] == "simulated")) {
    auto done = admin::use_host_disks(machine, w[0] == "from-host");
    return done ? kExitOk : fail_with(done.error());
  }
  return usage_error(
      "disk list|insert MOUNT [--label L] [--read-only] [--fixed] [--from DIR]|eject MOUNT|"
      "relabel MOUNT LABEL|from-host|simulated");
}

}  // namespace hv_platform
