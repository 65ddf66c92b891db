/*
 * Reads, replaces, sets aside and removes files, turning system errors into a FileError that names
 * the failed step. A replacement is written and flushed under a second name, then moved over the
 * old file. A file set aside gets a name with the time in it, and the clean-up later parses such
 * names to find the oldest. Steps whose failure would not undo the result, such as flushing the
 * folder, have their errors dropped.
 */
#include "recovery/log_files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/os_error_text.hpp"
#include "platform/host_files.hpp"

namespace lockdown_core::recovery {
namespace fs = std::filesystem;
namespace {

// A path that runs through something other than a folder counts as NotFound too, since no file can
// exist there. Callers branch on this kind, so widening it would make real failures look like an
// absent file.
auto os_failure(const char* action, const std::error_code& code) {
  const bool missing = code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
  return base::fail(FileError{missing ? FileError::Kind::NotFound : FileError::Kind::Other, code.value(), action});
}

auto os_failure(const char* action, std::errc code) { return os_failure(action, std::make_error_code(code)); }

// Narrower than the NotFound kind above: a delete that fails with not_a_directory is still
// reported.
bool is_missing(const std::error_code& code) { return code == std::errc::no_such_file_or_directory; }

void sync_folder(const fs::path& folder) { (void)platform::flush_folder(folder); }

// A bare file name has an empty parent path, which stands for the current folder.
fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

std::string display(const FileError& e) { return fmt::format("{}: {}", e.action, base::os_error_text(e.code)); }

FileResult<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_failure("create folder", ec);
  // A link to a folder passes, because is_directory looks at the target.
  if (!fs::is_directory(folder, ec)) return os_failure("create folder", std::errc::not_a_directory);
  return {};
}

FileResult<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
  auto file = platform::HostFile::open(path, {platform::FileOpen::ExistingForReading, /*refuse_links=*/true});
  if (!file) return os_failure("open", file.error());
  auto info = file->information();
  if (!info) return os_failure("stat", info.error());
  // Checked on the open handle rather than on the path, so the file tested is the one read below.
  if (!info->regular) return os_failure("open", std::errc::invalid_argument);
  std::vector<std::uint8_t> content(static_cast<std::size_t>(info->size));
  std::size_t done = 0;
  // A read may return less than asked for, so the loop continues from `done`. If the file shrank
  // after its size was taken, a read of 0 ends the loop: with size 10 and reads of 6 and 0, the
  // content is cut to 6 bytes. Bytes appended meanwhile are not read.
  while (done < content.size()) {
    auto n = file->read_at(done, std::span(content).subspan(done));
    if (!n) return os_failure("read", n.error());
    if (*n == 0) break;
    done += *n;
  }
  content.resize(done);
  return content;
}

FileResult<void> replace_file(const fs::path& path, const std::vector<std::uint8_t>& content) {
  fs::path fresh = path;
  // Staying in the same folder keeps the final move within one file system.
  fresh += ".new";
  // A fresh file of our own: a leftover of a crashed rewrite (or a link put
  // there) is removed, never opened.
  if (auto removed = platform::delete_file(fresh); !removed && !is_missing(removed.error()))
    return os_failure("remove stale rewrite", removed.error());
  auto file =
      platform::HostFile::open(fresh, {platform::FileOpen::CreateNew, /*refuse_links=*/true, /*owner_only=*/true});
  if (!file) return os_failure("create", file.error());
  // Gives up the rewrite: the handle is released first, then the partial file is deleted, and the
  // error of the failed step is returned, not one from the clean-up.
  auto given_up = [&](const char* action, const std::error_code& code) {
    *file = {};
    (void)platform::delete_file(fresh);
    return os_failure(action, code);
  };
  if (auto written = file->write_all(content); !written) return given_up("write", written.error());
  // The flush has to come before the move; otherwise a crash could leave the final name on content
  // that had not reached the disk.
  if (auto flushed = file->flush(); !flushed) return given_up("flush", flushed.error());
  *file = {};
  // The move replaces a link at `path` itself; it never writes through it.
  auto moved = platform::move_file(fresh, path, platform::kMoveFileReplaceExisting | platform::kMoveFileWriteThrough);
  if (!moved) return given_up("replace", moved.error());
  return {};
}

// A hard link fails when its name is taken, so creating it both claims the new name and protects
// an earlier file. The old name is deleted after that, so the content has a name at every moment.
FileResult<fs::path> keep_aside(const fs::path& path) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Calls within the same second get different names: ".unreadable-1700000000", then
  // ".unreadable-1700000000-1", up to "-99". After 100 taken names the call fails with
  // file_exists.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path aside = path;
    aside += attempt == 0 ? fmt::format(".unreadable-{}", seconds) : fmt::format(".unreadable-{}-{}", seconds, attempt);
    // Never over an earlier file kept aside.
    auto linked = platform::create_hard_link(aside, path);
    if (linked) {
      (void)platform::delete_file(path);
      sync_folder(folder_of(path));
      return aside;
    }
    // A taken name leads to the next attempt; other errors fall through to the rename.
    if (linked.error() == std::errc::file_exists) continue;
    // A file system without hard links: a plain rename, checked first.
    if (platform::file_information(aside, /*of_link=*/true)) continue;
    if (auto moved = platform::move_file(path, aside, platform::kMoveFileReplaceExisting); !moved)
      return os_failure("keep aside", moved.error());
    sync_folder(folder_of(path));
    return aside;
  }
  return os_failure("keep aside", std::errc::file_exists);
}

namespace {

// The (time, attempt) of a name kept aside for `base`, if it is one.
std::optional<std::pair<long long, int>> kept_aside_order(const std::string& base, const std::string& name) {
  const std::string prefix = base + ".unreadable-";
  if (!name.starts_with(prefix)) return std::nullopt;
  long long seconds = 0;
  int attempt = 0;
  int used = 0;
  const std::string rest = name.substr(prefix.size());
  // %n stores how many characters were consumed, and the whole rest must be consumed, so a name
  // with trailing text is refused. "1700000000-2" gives used 10 and more 2, hence the pair
  // (1700000000, 2); without a suffix the attempt stays 0.
  if (std::sscanf(rest.c_str(), "%lld%n", &seconds, &used) != 1) return std::nullopt;
  if (static_cast<std::size_t>(used) != rest.size()) {
    int more = 0;
    if (std::sscanf(rest.c_str() + used, "-%d%n", &attempt, &more) != 1 ||
        static_cast<std::size_t>(used) + static_cast<std::size_t>(more) != rest.size())
      return std::nullopt;
  }
  return std::pair{seconds, attempt};
}

}  // namespace

std::vector<fs::path> remove_old_kept_aside(const fs::path& path, std::size_t keep) {
  std::vector<std::pair<std::pair<long long, int>, fs::path>> kept;
  std::error_code ec;
  const std::string base = path.filename().string();
  for (const auto& entry : fs::directory_iterator(folder_of(path), ec)) {
    if (auto order = kept_aside_order(base, entry.path().filename().string())) kept.emplace_back(*order, entry.path());
  }
  std::vector<fs::path> removed;
  if (kept.size() <= keep) return removed;
  // The pairs compare as numbers, so attempt 10 sorts after attempt 2, which plain name order
  // would reverse.
  std::sort(kept.begin(), kept.end());
  // With 5 files and keep 3, i takes 0 and 1, so the two oldest go.
  for (std::size_t i = 0; i + keep < kept.size(); ++i) {
    if (platform::delete_file(kept[i].second)) removed.push_back(kept[i].second);
  }
  if (!removed.empty()) sync_folder(folder_of(path));
  return removed;
}

FileResult<void> remove_file(const fs::path& path) {
  // A file that is already gone counts as success.
  if (auto removed = platform::delete_file(path); !removed && !is_missing(removed.error()))
    return os_failure("remove", removed.error());
  return {};
}

}  // namespace lockdown_core::recovery
