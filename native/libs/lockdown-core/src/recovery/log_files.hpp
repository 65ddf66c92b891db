// File operations of the recovery log. Links are never followed: a link in
// place of the log is refused, not read or written through. A rewrite never
// leaves a half-written log: the new content goes to a fresh file beside it,
// which then replaces the log in one rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/report.hpp"

namespace lockdown_core::recovery {

struct FileError {
  enum class Kind { NotFound, Other };
  Kind kind;
  int code;            // the system's error number
  std::string action;  // what failed, e.g. "open"
};
// "<action>: <system message> (os error <code>)"
std::string display(const FileError& e);

template <class T>
using FileResult = base::Result<T, FileError>;

// Creates the folder and its missing parents.
FileResult<void> create_folder(const std::filesystem::path& folder);

// The whole content of a regular file, opened for reading only.
FileResult<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// Writes `content` to a new file beside `path`, flushes it to disk and
// renames it over `path`; on any failure `path` keeps its old content.
FileResult<void> replace_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& content);

// Renames `path` to a name of its own beside it ("<name>.unreadable-<time>")
// and returns that name.
FileResult<std::filesystem::path> keep_aside(const std::filesystem::path& path);

// The files kept aside for `path`, oldest first, beyond the newest `keep`:
// each is removed, and the ones removed are returned (a file that cannot be
// removed is left and not listed).
std::vector<std::filesystem::path> remove_old_kept_aside(const std::filesystem::path& path, std::size_t keep);

// Removes `path` when it exists (a link itself, not its target).
FileResult<void> remove_file(const std::filesystem::path& path);

}  // namespace lockdown_core::recovery
