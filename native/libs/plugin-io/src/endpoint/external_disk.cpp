
/*
 * Reads and writes files on a mounted disk that is known only by its mount path. Both directions
 * first look that path up in a fresh disk list, or in the last list that was had when listing
 * fails, and work under the root found there. Reading walks the folder tree, keeps the paths that
 * match a pattern and loads them one by one; writing puts one file directly under the root.
 * Whole-file reads and writes go through runtime::spawn_blocking, while the listing, the walk and
 * the matching run in the coroutine itself. A disk that is not mounted is not an error: reading
 * gives an empty map and writing gives NotMounted.
 */
#include <algorithm>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "base/co_try.hpp"
#include "base/os_error_text.hpp"
#include "base/utf8.hpp"
#include "logging/log.hpp"
#include "logging/span.hpp"
#include "platform/backends.hpp"
#include "platform/host_files.hpp"
#include "plugin_io/endpoint.hpp"
#include "plugin_io/listing.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>

namespace plugin_io {

namespace {

constexpr const char* kExternalDiskTarget = "plugin_io::endpoint::external_disk";

// Meant for log and error text only; files are opened by their unaltered paths.
std::string lossy(const std::string& bytes) {
  std::string out;
  base::append_utf8_lossy(out, bytes);
  return out;
}

// Path components of a Windows or POSIX path, empty ones dropped.
std::vector<std::string> components(const std::string& path) {
  // Leading and trailing separators leave no trace, so "E:\" and "E:/" both give {"E:"} and
  // "/media/usb/" gives {"media", "usb"}. mounted_root relies on this to compare mount paths that
  // are spelled differently.
  std::vector<std::string> out;
  std::string part;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!part.empty()) out.push_back(std::move(part));
      // A moved-from string has an unspecified value, so it is emptied before the next component
      // is gathered.
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) out.push_back(std::move(part));
  return out;
}

EndpointError os_message(const std::error_code& code) { return EndpointError{base::os_error_text(code)}; }

// Opens without following a link, so nothing is read or written outside the
// disk through a link planted on it.
std::expected<std::string, EndpointError> read_whole(const std::filesystem::path& path,
                                                     std::optional<std::size_t> max_bytes) {
  // Dereferences max_bytes, so it may be called only where a limit is known to be set, as both
  // callers check.
  auto too_large = [&] {
    return std::unexpected(EndpointError{
        fmt::format("file {} is larger than the limit of {} bytes", lossy(path.filename().string()), *max_bytes)});
  };
  auto file = platform::HostFile::open(path, {platform::FileOpen::ExistingForReading, /*refuse_links=*/true});
  if (!file) return std::unexpected(os_message(file.error()));
  auto info = file->information();
  if (!info) return std::unexpected(os_message(info.error()));
  // Refuses an oversized file before any of it is read. The limit is inclusive: with a limit of
  // 100, a file of 100 bytes passes and one of 101 does not.
  if (max_bytes && info->size > *max_bytes) return too_large();
  std::string out;
  std::uint8_t buffer[65536];
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return std::unexpected(os_message(n.error()));
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *n);
    // The size was taken before reading, so a file that grows meanwhile is caught here, at most
    // one buffer past the limit.
    if (max_bytes && out.size() > *max_bytes) return too_large();
  }
  return out;
}

std::expected<void, EndpointError> write_whole(const std::filesystem::path& path, const std::string& data) {
  auto file = platform::HostFile::open(path, {platform::FileOpen::CreateAlways, /*refuse_links=*/true});
  if (!file) return std::unexpected(os_message(file.error()));
  if (auto written = file->write_all(data); !written) return std::unexpected(os_message(written.error()));
  // Some systems report a failed write only at close, so the file counts as written only once
  // close has succeeded.
  if (auto closed = file->close(); !closed) return std::unexpected(os_message(closed.error()));
  return {};
}

// Runs fn through spawn_blocking and turns a std::exception into an EndpointError, so callers have
// only the expected to check. The result type of fn must therefore be an expected with
// EndpointError as its error. Jobs should own what they use, as the ones below do by capturing
// copies.
template <class F>
auto blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  try {
    auto result = co_await runtime::spawn_blocking(std::move(fn));
    co_return result;
  } catch (const std::exception&) {
    co_return std::unexpected(EndpointError{"background task failed"});
  }
}

// The path opens the file, the name becomes its key in the result, and the relative path replaces
// the name when two files share it.
struct FoundFile {
  std::filesystem::path path;
  std::string name;
  std::string relative;
};

// Names of the files to read: the last component, or on a collision the
// disk-relative path with "/" separators.
std::vector<FoundFile> name_files(std::vector<FoundFile> files) {
  std::map<std::string, int> count;
  // All names are counted before one is changed, so every file of a colliding group is renamed,
  // not just the later ones. With a/x.hve, b/x.hve and c/y.hve the keys become "a/x.hve",
  // "b/x.hve" and "y.hve".
  for (const auto& f : files) ++count[f.name];
  for (auto& f : files)
    if (count[f.name] > 1) f.name = f.relative;
  return files;
}

asio::awaitable<std::expected<FileMap, EndpointError>> read_disk(std::string path, std::string pattern,
                                                                 std::optional<std::size_t> max_bytes) {
  FileMap out;
  auto root = mounted_root(path);
  if (!root) {
    HV_WARN(kExternalDiskTarget, "disk is not mounted", {"path", path});
    co_return out;
  }
  auto paths = get_file_paths_in_dir(*root);
  RE2 re(pattern, RE2::Quiet);
  // A bad pattern is reported only for a mounted disk, since the lookup above returns first
  // otherwise.
  if (!re.ok()) co_return std::unexpected(EndpointError{re.error()});
  std::vector<FoundFile> found;
  for (const auto& p : paths) {
    auto text = p.string();
    // The match is tried on the full path text and may start anywhere in it, so a pattern meant
    // for the file name has to be anchored at the end, as those from pattern() are.
    if (!RE2::PartialMatch(text, re)) continue;
    auto name = p.filename().string();
    if (name.empty()) continue;
    auto relative = p.lexically_relative(*root).generic_string();
    found.push_back({p, std::move(name), std::move(relative)});
  }
  // The files are read one after another, and the first that fails ends the whole read with its
  // error; no partial map is returned.
  for (auto& f : name_files(std::move(found))) {
    auto job = [file = f.path, max_bytes] { return read_whole(file, max_bytes); };
    HV_CO_TRY(content, co_await blocking(std::move(job)));
    HV_DEBUG(kExternalDiskTarget, "file read", {"file_name", f.name});
    out[f.name] = std::move(*content);
  }
  co_return out;
}

asio::awaitable<std::expected<WriteOutcome, EndpointError>> write_disk(std::string path, std::string file_name,
                                                                       std::shared_ptr<const std::string> data) {
  auto root = mounted_root(path);
  if (!root) {
    HV_ERROR(kExternalDiskTarget, "attempting to write binary file into a disk not mounted", {"path", path});
    co_return WriteOutcome::NotMounted;
  }
  auto target = *root / file_name;
  // The job shares ownership of the data, so the bytes stay alive while it runs without being
  // copied.
  auto job = [target, data] { return write_whole(target, *data); };
  auto written = co_await blocking(std::move(job));
  // A disk taken out while the file was written holds no trustworthy copy.
  if (!mounted_root(path)) {
    HV_ERROR(kExternalDiskTarget, "disk was taken out while writing", {"path", path});
    co_return WriteOutcome::NotMounted;
  }
  // Looked at only after the second mount check. A write that failed because the disk went away
  // thus gives NotMounted, which write_answers meets with the fallback folder, whereas an error
  // returned here makes it stop.
  if (!written) co_return std::unexpected(std::move(written.error()));
  HV_DEBUG(kExternalDiskTarget, "binary file written", {"path", lossy(target.string())});
  co_return WriteOutcome::Written;
}

}  // namespace

std::string display(const EndpointError& e) { return e.message; }

// Spaces are replaced in both parts: label "MY USB" at "E:\" gives "MY_USB:E:\". The monitor uses
// this id as the key of the disk.
std::string disk_id(const std::string& label, const std::string& mount_path) {
  auto id = label + ":" + mount_path;
  for (auto& c : id)
    if (c == ' ') c = '_';
  return id;
}

// Gives the current list, or the last one the same backend delivered if listing fails now. None
// means that there is no such list to fall back on. The remembered list is shared by all callers,
// whatever log target they pass.
std::optional<std::vector<platform::DiskEntry>> list_disks_or_last_known(const char* target) {
  struct LastKnown {
    std::mutex mutex;
    std::weak_ptr<platform::Disks> backend;
    std::optional<std::vector<platform::DiskEntry>> disks;
  };
  static auto* last = new LastKnown();  // lives until the process ends
  auto backend = platform::disks();
  // Done before the lock is taken, so a slow listing does not hold up other callers.
  auto listed = backend->list_disks();
  std::lock_guard lock(last->mutex);
  // Two pointers share an owner when neither orders before the other. The expired() test rules out
  // the state before the first successful listing, when no backend has been stored.
  auto same_backend =
      !last->backend.owner_before(backend) && !backend.owner_before(last->backend) && !last->backend.expired();
  if (listed) {
    last->backend = backend;
    // Stored as a copy, because the list itself is moved out to the caller next.
    last->disks = *listed;
    return std::move(*listed);
  }
  // A list from another backend says nothing about the disks of this one, so it is forgotten
  // rather than returned.
  if (!same_backend) last->disks.reset();
  HV_WARN(target, "failed to list disks, keeping the last known list", {"err", platform::display(listed.error())},
          {"last_known", last->disks.has_value()});
  return last->disks;
}

// Compares by components, so a mount path given as "E:" finds a disk listed as "E:\". The result
// is the root of the entry, which is what file paths are built on; the mount path serves only as
// the key.
std::optional<std::filesystem::path> mounted_root(const std::string& mount_path) {
  auto disks = list_disks_or_last_known(kExternalDiskTarget);
  if (!disks) return std::nullopt;  // no list was ever had: nothing is confirmed
  auto wanted = components(mount_path);
  for (const auto& d : *disks) {
    if (!base::is_valid_utf8(d.mount_path)) {
      HV_WARN(kExternalDiskTarget, "non-utf8 path", {"path", lossy(d.mount_path)});
      continue;
    }
    if (components(d.mount_path) == wanted) return d.root;
  }
  return std::nullopt;
}

// Walks the tree depth first with its own stack instead of recursion. A folder or entry that
// cannot be read is logged and skipped, so the result may be incomplete but the walk goes on.
std::vector<std::filesystem::path> get_file_paths_in_dir(const std::filesystem::path& folder) {
  logging::Span span(logging::Level::Debug, kExternalDiskTarget, "get_file_paths_in_dir",
                     {{"path", lossy(folder.string())}});
  auto entered = span.enter();
  auto skip = [](const listing::ListingError& e) {
    HV_DEBUG(kExternalDiskTarget, "Failed to read directory entry, skipping", {"error", lossy(e.text())});
  };
  std::vector<std::filesystem::path> out;
  // The entries still to visit of each open folder, last first; a folder's
  // entries are visited right after its own.
  std::vector<std::vector<listing::Step>> open;
  auto enter = [&](const std::filesystem::path& dir) {
    auto steps = listing::list_folder(dir);
    if (!steps) return skip(steps.error());
    // Entries are taken from the back, so reversing them restores the order of the listing. For a
    // folder listing a (holding x) and then b, x is found before b.
    std::reverse(steps->begin(), steps->end());
    open.push_back(std::move(*steps));
  };
  enter(folder);
  while (!open.empty()) {
    if (open.back().empty()) {
      open.pop_back();
      continue;
    }
    // Moved out and popped before anything else, because enter() pushes onto open and may move its
    // elements in memory.
    auto step = std::move(open.back().back());
    open.back().pop_back();
    if (!step) {
      skip(step.error());
      continue;
    }
    // The status comes from symlink_status in list_folder, so a link is neither a directory nor a
    // regular file here and is passed over. This keeps the walk from leaving the disk or running
    // in circles through links.
    if (std::filesystem::is_directory(step->status)) {
      enter(step->path);
      continue;
    }
    if (!std::filesystem::is_regular_file(step->status)) continue;
    auto text = step->path.string();
    if (!base::is_valid_utf8(text)) {
      HV_DEBUG(kExternalDiskTarget, "non-utf8 path, skipping", {"path", lossy(text)});
      continue;
    }
    HV_DEBUG(kExternalDiskTarget, "file found", {"path", text});
    out.push_back(std::move(step->path));
  }
  return out;
}

asio::awaitable<std::expected<FileMap, EndpointError>> ExternalDisk::read(std::string pattern,
                                                                          std::optional<std::size_t> max_bytes) {
  logging::Span span(logging::Level::Debug, kExternalDiskTarget, "read", {{"pattern", pattern}});
  // The inner coroutine gets its own copy of the path, so it does not refer to this object while
  // it is suspended.
  auto path = path_;
  auto result = co_await runtime::instrument(span, read_disk(std::move(path), std::move(pattern), max_bytes));
  if (!result) HV_ERROR(kExternalDiskTarget, "", {"error", result.error().message});
  co_return result;
}

asio::awaitable<std::expected<WriteOutcome, EndpointError>> ExternalDisk::write(
    std::string file_name, std::shared_ptr<const std::string> data) {
  logging::Span span(logging::Level::Debug, kExternalDiskTarget, "write", {{"file_name", file_name}});
  auto path = path_;
  auto result = co_await runtime::instrument(span, write_disk(std::move(path), std::move(file_name), std::move(data)));
  // NotMounted is a value, not an error, and write_disk has already logged it.
  if (!result) HV_ERROR(kExternalDiskTarget, "", {"error", result.error().message});
  co_return result;
}

}  // namespace plugin_io
