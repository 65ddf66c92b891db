// A place the io plugin reads files from and writes files to. The one kind
// is ExternalDisk, a removable disk known by its mount path; it asks afresh
// on every operation whether its disk is mounted.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/disks.hpp"
#include "runtime/async_mutex.hpp"

namespace plugin_io {

// An endpoint failure: the message of what failed.
struct EndpointError {
  std::string message;
};
std::string display(const EndpointError& e);

// File name -> content. Names are the files' last path components; two files
// of one name in different folders are both named by their disk-relative
// paths ("A/exam.hve", "B/exam.hve").
using FileMap = std::map<std::string, std::string>;

// What a write did: the file is on the disk, or the disk was not mounted
// (before the write, or it went away while it ran) and the file may be
// missing there.
enum class WriteOutcome { Written, NotMounted };

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual std::string id() const = 0;
  virtual std::string mount_path() const = 0;
  // Every file whose full path matches `pattern`; a file over `max_bytes` is
  // refused before it is read.
  virtual asio::awaitable<std::expected<FileMap, EndpointError>> read(std::string pattern,
                                                                      std::optional<std::size_t> max_bytes) = 0;
  // Stores the data as `file_name` in the disk's root folder.
  virtual asio::awaitable<std::expected<WriteOutcome, EndpointError>> write(
      std::string file_name, std::shared_ptr<const std::string> data) = 0;
};

// An endpoint behind its own read/write lock, shared by the map and its users.
struct SharedEndpoint {
  explicit SharedEndpoint(std::unique_ptr<Endpoint> e) : endpoint(std::move(e)) {}
  runtime::AsyncRwLock lock;
  std::unique_ptr<Endpoint> endpoint;
};

class ExternalDisk final : public Endpoint {
 public:
  ExternalDisk(std::string id, std::string path) : id_(std::move(id)), path_(std::move(path)) {}
  std::string id() const override { return id_; }
  std::string mount_path() const override { return path_; }
  asio::awaitable<std::expected<FileMap, EndpointError>> read(std::string pattern,
                                                              std::optional<std::size_t> max_bytes) override;
  asio::awaitable<std::expected<WriteOutcome, EndpointError>> write(std::string file_name,
                                                                    std::shared_ptr<const std::string> data) override;

 private:
  std::string id_;
  std::string path_;
};

// The system disk list. A call that fails is logged (at `target`) and
// answered with the last list this process got from the same disk backend,
// none before the first: one failed call does not take every disk away.
std::optional<std::vector<platform::DiskEntry>> list_disks_or_last_known(const char* target);

// Where the disk mounted at `mount_path` keeps its files, when one is
// mounted now (the system disk list, asked afresh, or the last one known
// when the call fails; mount paths compared component by component).
std::optional<std::filesystem::path> mounted_root(const std::string& mount_path);

// Every regular file below `folder`, depth first, in the file system's
// order; folders, links and unreadable entries are left out.
std::vector<std::filesystem::path> get_file_paths_in_dir(const std::filesystem::path& folder);

// The disk's id: label, ":", mount path, every space replaced by "_".
std::string disk_id(const std::string& label, const std::string& mount_path);

}  // namespace plugin_io
