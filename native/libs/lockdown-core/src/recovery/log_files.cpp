#include "recovery/log_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace lockdown_core::recovery {
namespace fs = std::filesystem;
namespace {

auto os_failure(const char* action, int code = errno) {
  const auto kind = (code == ENOENT || code == ENOTDIR) ? FileError::Kind::NotFound : FileError::Kind::Other;
  return base::fail(FileError{kind, code, action});
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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
  if (dir.valid()) ::fsync(dir.get());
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
  if (!fd.valid()) return os_failure("open");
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
  if (!fd.valid()) return os_failure("create");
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
  ::close(fd.release());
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

FileResult<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure("remove");
  return {};
}

}  // namespace lockdown_core::recovery
