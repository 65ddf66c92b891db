// Files of this computer, as the system's own files are kept (CreateFileW,
// ReadFile, WriteFile, FlushFileBuffers, SetEndOfFile,
// GetFileInformationByHandle, CloseHandle, MoveFileExW, DeleteFileW,
// CreateHardLinkW). A host facility: it acts on this computer for real, never
// on the simulated machine's drives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/host_error.hpp"
#include "platform/scoped_handle.hpp"

namespace platform {

// CreateFileW's access and disposition, in the combinations the system uses.
enum class FileOpen {
  ExistingForReading,  // OPEN_EXISTING, GENERIC_READ; opening never waits (a pipe in the file's place)
  ExistingForUpdate,   // OPEN_EXISTING, GENERIC_READ | GENERIC_WRITE
  CreateAlways,        // CREATE_ALWAYS, GENERIC_WRITE: a new file, or the old one emptied
  CreateNew,           // CREATE_NEW, GENERIC_WRITE: fails when the name exists
  Append,              // OPEN_ALWAYS, FILE_APPEND_DATA: every write goes to the end
};

struct FileOptions {
  FileOpen open = FileOpen::ExistingForReading;
  // FILE_FLAG_OPEN_REPARSE_POINT: a link in the file's place is refused,
  // never followed.
  bool refuse_links = false;
  // A file created is its user's alone (the owner's security descriptor);
  // otherwise others may read it.
  bool owner_only = false;
};

// GetFileInformationByHandle's fields the system reads.
struct FileInformation {
  std::uint64_t size = 0;
  bool regular = false;  // a plain file: not a folder, device or pipe
  // The volume's serial number and the file's index: the same pair is the
  // same file.
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
};

// A handle this process reads or writes without owning it: a file it holds
// open, or one of its standard handles (GetStdHandle).
class StreamHandle {
 public:
  static StreamHandle standard_input();
  static StreamHandle standard_output();
  static StreamHandle standard_error();

  // ReadFile: up to the buffer's size; 0 at the end.
  HostResult<std::size_t> read(std::span<std::uint8_t> buffer) const;
  // WriteFile until every byte is written (an interrupted call is repeated);
  // a write that takes nothing fails with EIO.
  HostResult<void> write_all(std::span<const std::uint8_t> bytes) const;
  HostResult<void> write_all(std::string_view bytes) const;

 private:
  friend class HostFile;
  explicit StreamHandle(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// Writes to a pipe whose reader has gone fail (ERROR_NO_DATA) rather than end
// the process; the default on Windows, set once here.
void keep_running_on_closed_pipes();

struct HostFileTraits {
  using Value = std::intptr_t;
  static constexpr Value none() noexcept { return -1; }
  static constexpr bool is_none(Value v) noexcept { return v == -1; }
  static void close(Value v) noexcept;
};

// An open file; closed when it goes (a close that reports an error is lost
// then: `close()` reports it).
class HostFile {
 public:
  HostFile() = default;
  static HostResult<HostFile> open(const std::filesystem::path& path, FileOptions options);

  bool is_open() const { return handle_.is_valid(); }
  explicit operator bool() const { return is_open(); }

  StreamHandle stream() const { return StreamHandle(handle_.get()); }

  // ReadFile: up to the buffer's size from the file's position; 0 at its end.
  HostResult<std::size_t> read(std::span<std::uint8_t> buffer) { return stream().read(buffer); }
  // ReadFile at an offset (OVERLAPPED's offset); the position stays.
  HostResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer);
  // ReadFile until the end: the rest of the file from its position.
  HostResult<std::string> read_rest();
  // WriteFile until every byte is written (StreamHandle::write_all).
  HostResult<void> write_all(std::span<const std::uint8_t> bytes) { return stream().write_all(bytes); }
  HostResult<void> write_all(std::string_view bytes) { return stream().write_all(bytes); }
  // The same at an offset; the position stays.
  HostResult<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // FlushFileBuffers: the content is on the disk when it returns.
  HostResult<void> flush();
  // SetFilePointerEx and SetEndOfFile: the file ends at `size`.
  HostResult<void> set_end_of_file(std::uint64_t size);
  HostResult<FileInformation> information() const;
  // CloseHandle, with its error.
  HostResult<void> close();

 private:
  explicit HostFile(std::intptr_t handle) : handle_(handle) {}
  ScopedHandle<HostFileTraits> handle_;
};

// GetFileAttributesExW and GetFileInformationByHandle of a name: a link
// itself when `of_link`, else what it points to.
HostResult<FileInformation> file_information(const std::filesystem::path& path, bool of_link = false);

// MoveFileExW flags.
inline constexpr unsigned kMoveFileReplaceExisting = 0x1;
// The move is on the disk when the call returns.
inline constexpr unsigned kMoveFileWriteThrough = 0x8;

// MoveFileExW: renames `from` to `to` on one volume. Without
// kMoveFileReplaceExisting an existing `to` fails the call (EEXIST) and is
// left as it was; a link at `to` is replaced, never written through.
HostResult<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags);
// CreateHardLinkW: `link` names the file `existing` names; fails when `link`
// exists.
HostResult<void> create_hard_link(const std::filesystem::path& link, const std::filesystem::path& existing);
// DeleteFileW: a link itself, not its target.
HostResult<void> delete_file(const std::filesystem::path& path);
// GetTempFileNameW and CreateDirectoryW: a new folder of the user's alone
// below `parent`, named `prefix` and six random characters.
HostResult<std::filesystem::path> create_temporary_folder(const std::filesystem::path& parent, std::string_view prefix);
// The folder's list of names on the disk (after deletions and hard links;
// the NTFS log keeps it on Windows).
HostResult<void> flush_folder(const std::filesystem::path& folder);

}  // namespace platform
