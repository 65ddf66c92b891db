/*
 * Implements file and stream access on POSIX calls. Failures come back as system error codes, and
 * reads and writes interrupted by a signal are repeated. Reads may return fewer bytes than asked
 * for, whereas the write functions loop until everything is written or an error occurs. HostFile
 * owns its descriptor, while path functions such as move_file and flush_folder work on names and
 * make directory changes durable where asked.
 */
#include "platform/host_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

// The default argument reads errno at the place of the call, so call this directly after the
// failed function, before anything else can change errno.
std::unexpected<std::error_code> last_error(int code = errno) {
  return std::unexpected(std::error_code(code, std::system_category()));
}

// Device and inode number together identify a file: two hard links to it give the same pair.
FileInformation information_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino)};
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

// close(2) releases the descriptor even when it reports EINTR, so it is never
// retried.
void HostFileTraits::close(Value v) noexcept { ::close(fd_of(v)); }

HostResult<HostFile> HostFile::open(const std::filesystem::path& path, FileOptions options) {
  int flags = O_CLOEXEC;
  switch (options.open) {
    // Without O_NONBLOCK, opening a named pipe would wait until some process opens it for writing.
    case FileOpen::ExistingForReading: flags |= O_RDONLY | O_NONBLOCK; break;
    case FileOpen::ExistingForUpdate: flags |= O_RDWR; break;
    case FileOpen::CreateAlways: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    // O_EXCL makes the check and the creation one step: an existing name, even a dangling link,
    // fails with EEXIST.
    case FileOpen::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case FileOpen::Append: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
  }
  // This covers the last part of the path; links in its parent folders are still followed.
  if (options.refuse_links) flags |= O_NOFOLLOW;
  // The mode applies to a file created here, less the umask. An existing file keeps its own.
  const int fd = ::open(path.c_str(), flags, options.owner_only ? 0600 : 0644);
  if (fd < 0) return last_error();
  // Owned from here on, so the error return below closes the descriptor.
  HostFile file(fd);
  // Only the opening does not wait; reads wait as on any file.
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return last_error();
  return file;
}

StreamHandle StreamHandle::standard_input() { return StreamHandle(STDIN_FILENO); }
StreamHandle StreamHandle::standard_output() { return StreamHandle(STDOUT_FILENO); }
StreamHandle StreamHandle::standard_error() { return StreamHandle(STDERR_FILENO); }

// Writing to a closed pipe then fails with EPIPE. An ignored signal stays ignored across exec, so
// programs started from here need it reset.
void keep_running_on_closed_pipes() { std::signal(SIGPIPE, SIG_IGN); }

HostResult<std::size_t> StreamHandle::read(std::span<std::uint8_t> buffer) const {
  for (;;) {
    const ssize_t n = ::read(fd_of(handle_), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    // Zero for a non-empty buffer means the end of the input.
    return static_cast<std::size_t>(n);
  }
}

HostResult<std::size_t> HostFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  for (;;) {
    // pread leaves the file position alone, so this does not disturb sequential reads.
    const ssize_t n = ::pread(fd_of(handle_.get()), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }
}

// Starts at the current position; an error discards what was read before it.
HostResult<std::string> HostFile::read_rest() {
  std::string out;
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    auto n = read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

HostResult<void> StreamHandle::write_all(std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written sets no errno and would repeat forever, so it is reported as EIO.
    if (n <= 0) return last_error(n < 0 ? errno : EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

HostResult<void> StreamHandle::write_all(std::string_view bytes) const {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

HostResult<void> HostFile::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_of(handle_.get()), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return last_error(n < 0 ? errno : EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    // If 60 of 100 bytes go to offset 50, the next round writes the other 40 at 110.
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

HostResult<void> HostFile::flush() {
  if (::fsync(fd_of(handle_.get())) != 0) return last_error();
  return {};
}

HostResult<void> HostFile::set_end_of_file(std::uint64_t size) {
  // Growing a file fills the new part with zeros.
  if (::ftruncate(fd_of(handle_.get()), static_cast<off_t>(size)) != 0) return last_error();
  return {};
}

HostResult<FileInformation> HostFile::information() const {
  struct stat st {};
  if (::fstat(fd_of(handle_.get()), &st) != 0) return last_error();
  return information_of(st);
}

HostResult<void> HostFile::close() {
  // Released before closing, so the destructor does not close the number again, which may by then
  // be another file's.
  if (::close(fd_of(handle_.release())) != 0) return last_error();
  return {};
}

HostResult<FileInformation> file_information(const std::filesystem::path& path, bool of_link) {
  struct stat st {};
  if ((of_link ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) return last_error();
  return information_of(st);
}

HostResult<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
  // Without the replace flag an existing target fails with EEXIST, checked by the kernel in the
  // same step as the move. Neither call moves between file systems.
  if ((flags & kMoveFileReplaceExisting) != 0) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return last_error();
  }
  if ((flags & kMoveFileWriteThrough) != 0) {
    // The new name is durable once its folder is flushed; a bare "a.txt" has no parent and uses
    // ".". The flush result is dropped because the move has already happened.
    auto folder = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
    (void)flush_folder(folder);
  }
  return {};
}

HostResult<void> create_hard_link(const std::filesystem::path& link, const std::filesystem::path& existing) {
  // With flags 0 a symbolic link is linked itself, not its target.
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), 0) != 0) return last_error();
  return {};
}

HostResult<void> delete_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

HostResult<std::filesystem::path> create_temporary_folder(const std::filesystem::path& parent,
                                                          std::string_view prefix) {
  auto pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so `pattern` then holds the real name, and the folder has
  // mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return last_error();
  return std::filesystem::path(pattern);
}

HostResult<void> flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  // Closes the descriptor on both returns below.
  const ScopedHandle<HostFileTraits> owner(fd);
  if (::fsync(fd) != 0) return last_error();
  return {};
}

}  // namespace platform
