/*
 * Creates a folder closed to other users and reports the ownership and write access of a path.
 */
#include "platform/file_protection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

HostResult<bool> create_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  // The name may belong to a file or link; it is left untouched.
  if (errno == EEXIST) return false;
  return std::unexpected(std::error_code(errno, std::system_category()));
}

HostResult<FolderProtection> folder_protection(const std::filesystem::path& path) {
  struct stat info {};
  // A link is examined itself, so one to a folder is no directory.
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return FolderProtection{S_ISDIR(info.st_mode), info.st_uid == ::geteuid(), (info.st_mode & (S_IWGRP | S_IWOTH)) != 0};
}

}  // namespace platform
