// The system disk list as a system-information library gives it: one entry
// per mount path of every volume on a removable or fixed drive, with its
// label, whether the drive is removable and whether the volume is read-only.
// Not a single Windows call (the library walks the volumes, their mount
// paths, drive types and file-system flags).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os_error.hpp"

namespace platform {

struct DiskEntry {
  std::string label;       // the volume label as text; empty when it has none
  std::string mount_path;  // as the system gives it ("E:\"), not always UTF-8
  // Where this program reaches the volume's files (the mount path itself on
  // Windows).
  std::filesystem::path root;
  bool removable = false;
  bool read_only = false;
};

class Disks {
 public:
  virtual ~Disks() = default;
  // Every volume of a removable or fixed drive, one entry per mount path, in
  // the system's order.
  virtual OsResult<std::vector<DiskEntry>> list_disks() = 0;
};

}  // namespace platform
