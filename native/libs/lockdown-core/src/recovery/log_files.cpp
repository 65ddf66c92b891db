#include "recovery/log_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/scoped_handle.hpp"

namespace lockdown_core::recovery {
namespace fs = std::filesystem;
namespace {

auto os_failure(const char* action, int code = errno) {
  const auto kind = (code == ENOENT || code == ENOTDIR) ? FileError::Kind::NotFound : FileError::Kind::Other;
  return base::fail(FileError{kind, code, action});
}

using Fd = platform::ScopedFd;

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void sync_folder(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.is_valid()) ::fsync(dir.get());
}

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

}  // namespace

std::string display(const FileError& e) {
  return fmt::format("{}: {} (os error {})", e.action, std::strerror(e.code), e.code);
}

FileResult<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_failure("create folder", ec.value());
  if (!fs::is_directory(folder, ec)) return os_failure("create folder", ENOTDIR);
  return {};
}

FileResult<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.is_valid()) return os_failure("open");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure("stat");
  if (!S_ISREG(st.st_mode)) return os_failure("open", EINVAL);
  std::vector<std::uint8_t> content(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::pread(fd.get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure("read");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  content.resize(done);
  return content;
}

FileResult<void> replace_file(const fs::path& path, const std::vector<std::uint8_t>& content) {
  fs::path fresh = path;
  fresh += ".new";
  // A fresh file of our own: a leftover of a crashed rewrite (or a link put
  // there) is removed, never opened.
  if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) return os_failure("remove stale rewrite");
  Fd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.is_valid()) return os_failure("create");
  if (!write_all(fd.get(), content.data(), content.size())) {
    const int code = errno;
    ::unlink(fresh.c_str());
    return os_failure("write", code);
  }
  if (::fsync(fd.get()) != 0) {
    const int code = errno;
    ::unlink(fresh.c_str());
    return os_failure("flush", code);
  }
  fd.reset();
  // rename replaces a link at `path` itself; it never writes through it.
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(fresh.c_str());
    return os_failure("replace", code);
  }
  sync_folder(folder_of(path));
  return {};
}

FileResult<fs::path> keep_aside(const fs::path& path) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path aside = path;
    aside += attempt == 0 ? fmt::format(".unreadable-{}", seconds)
                          : fmt::format(".unreadable-{}-{}", seconds, attempt);
    // Never over an earlier file kept aside.
    if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), 0) == 0) {
      ::unlink(path.c_str());
      sync_folder(folder_of(path));
      return aside;
    }
    if (errno == EEXIST) continue;
    // A file system without hard links: a plain rename, checked first.
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) return os_failure("keep aside");
    sync_folder(folder_of(path));
    return aside;
  }
  return os_failure("keep aside", EEXIST);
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
  if (std::sscanf(rest.c_str(), "%lld%n", &seconds, &used) != 1) return std::nullopt;
  if (static_cast<std::size_t>(used) != rest.size()) {
    int more = 0;
    if (std::sscanf(rest.c_str() + used, "-%d%n", &attempt, &more) != 1 ||
        static_cast<std::size_t>(used + more) != rest.size())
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
  std::sort(kept.begin(), kept.end());
  for (std::size_t i = 0; i + keep < kept.size(); ++i) {
    if (::unlink(kept[i].second.c_str()) == 0) removed.push_back(kept[i].second);
  }
  if (!removed.empty()) sync_folder(folder_of(path));
  return removed;
}

FileResult<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure("remove");
  return {};
}

}  // namespace lockdown_core::recovery
