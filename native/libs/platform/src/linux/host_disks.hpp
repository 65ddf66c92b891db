// The mounted block devices of this host as a disk list: removable when sysfs
// says the device is, read-only when mounted so, labelled from
// /dev/disk/by-label.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/disks.hpp"

namespace platform::linux_host {

// Parses a mountinfo text; `sysfs` and `by_label` are the folders read for
// the removable flag and the labels (the real ones by default).
std::vector<DiskEntry> disks_from_mountinfo(std::string_view mountinfo,
                                            const std::filesystem::path& sysfs = "/sys/class/block",
                                            const std::filesystem::path& by_label = "/dev/disk/by-label");
// The disks of /proc/self/mountinfo.
OsResult<std::vector<DiskEntry>> host_disks();

}  // namespace platform::linux_host
