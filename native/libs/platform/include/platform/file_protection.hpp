// The protection of the folders a program keeps to itself: CreateDirectoryW
// with a security descriptor that gives the folder to the calling account
// alone, and GetNamedSecurityInfoW of a folder's owner and access list. A
// host facility.
#pragma once

#include <filesystem>

#include "platform/host_error.hpp"

namespace platform {

// Creates `folder` for this account alone; true when it was made, false when
// the name was there already (whatever it names).
HostResult<bool> create_private_folder(const std::filesystem::path& folder);

// A name's protection, the name itself (a link is not followed).
struct FolderProtection {
  bool folder = false;                // a folder, not a file or a link
  bool owned_by_this_account = false;
  bool others_may_write = false;      // another account (or group) may change it
};
HostResult<FolderProtection> folder_protection(const std::filesystem::path& path);

}  // namespace platform
