// Direct changes of the simulated machine's disks, for tests and the
// command-line tool (no faults, no journal). A removable volume is a folder
// below the machine's folder that stands for the mounted stick.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/disks.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

struct DiskSpec {
  std::string mount_path;  // "E:\" (a bare letter or "E:" is completed)
  std::string label;
  bool removable = true;
  bool read_only = false;
  // Files the new volume holds from the start (copied in); none: empty.
  std::optional<std::filesystem::path> content_from;
};

// Inserts the volume and answers where its files are. ERROR_ALREADY_EXISTS
// when a volume is mounted at that path.
OsResult<std::filesystem::path> insert_disk(Machine& machine, const DiskSpec& spec);
// Takes the volume out: it leaves the disk list and its folder is moved
// aside (so what a program still holds open of it stops being the stick).
// ERROR_NOT_FOUND when no volume is mounted there.
OsResult<void> eject_disk(Machine& machine, const std::string& mount_path);
// Changes the label of a mounted volume.
OsResult<void> relabel_disk(Machine& machine, const std::string& mount_path, const std::string& label);
// The volumes in list order.
OsResult<std::vector<DiskEntry>> disks(Machine& machine);
// Where the disk list comes from: the machine's volumes, or the mounted
// removable devices of this host (/proc/self/mountinfo and sysfs).
OsResult<void> use_host_disks(Machine& machine, bool on);

// "E" and "e:" become "E:\"; anything else stays.
std::string complete_mount_path(std::string text);

}  // namespace platform::sim::admin
