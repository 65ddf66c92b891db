/*
 * Packs the answers file and the session's logs into an uncompressed zip archive and returns its
 * name and bytes. The files are first gathered in a source folder inside a temporary one, then
 * zipped into a sibling file that is read back into memory before the temporary folder is removed.
 * ZipWriter must be used in the order create, add, finish: each add writes a header and the
 * content at once and remembers the entry, and finish writes the directory built from those
 * entries. Sizes and offsets stay within 32 bits, and what does not fit is refused.
 */
#include "plugin_io/zip.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "base/os_error_text.hpp"
#include "base/utf8.hpp"
#include "logging/log.hpp"
#include "plugin_io/listing.hpp"

namespace plugin_io {

namespace {

constexpr const char* kZipTarget = "plugin_io::zip";
constexpr const char* kIoError = "i/o error";
constexpr std::uint16_t kVersionNeeded = 10;              // 1.0: stored entries
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;   // Unix, 2.0
// The Unix file mode belongs in the upper 16 bits of the external attributes, and readers take it
// as such because the version made by names Unix.
constexpr std::uint32_t kRegularFile0644 = 0100644u << 16;
constexpr std::uint16_t kUtf8Names = 1 << 11;

void le16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
// Writes the lowest byte first whatever the byte order of the machine: 0x04034b50 becomes 50 4b 03
// 04.
void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint16_t name_flags(const std::string& name) {
  // Plain ASCII names need no flag; a single byte from 0x80 up marks the name as UTF-8.
  for (unsigned char c : name)
    if (c >= 0x80) return kUtf8Names;
  return 0;
}

// The temporary build folder, removed with its content when it goes.
class TempFolder {
 public:
  static std::expected<TempFolder, std::string> create() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    auto folder = platform::create_temporary_folder(base, "hv-answers-");
    if (!folder) return std::unexpected(base::os_error_text(folder.error()));
    return TempFolder(std::move(*folder));
  }
  // A moved-from path has an unspecified value, so it is cleared; otherwise the destructor of the
  // source could remove the folder the new owner still uses. Declaring this constructor also rules
  // out copies.
  TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ~TempFolder() {
    // The error is dropped on purpose, since a destructor must not throw.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// The whole file in one buffer sized from the file: the archive is held once.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  // Opened at the end, so tellg() gives the size; the position goes back to the start before
  // reading.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::unexpected(base::os_error_text(errno));
  const std::streamoff size = in.tellg();
  if (size < 0 || !in.seekg(0)) return std::unexpected(base::os_error_text(errno));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), size);
  if (in.bad()) return std::unexpected(base::os_error_text(errno));
  // If the file became shorter after it was measured, the unread tail is cut off instead of
  // staying as zero bytes.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(base::os_error_text(errno));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes what is still buffered, so the check after it also covers the last bytes; the
  // destructor would hide such a failure.
  out.close();
  if (!out) return std::unexpected(base::os_error_text(errno));
  return {};
}

// Does not descend, so source must hold files only, as build_answers_zip arranges. Entries follow
// the order of the directory iterator, which is not specified.
std::expected<void, std::string> zip_folder(const std::filesystem::path& source, const std::filesystem::path& file,
                                            DosTime time) {
  auto writer = ZipWriter::create(file, time);
  if (!writer) return std::unexpected(writer.error());
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(source, ec); it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (ec) return std::unexpected(kIoError);
    auto content = read_file(it->path());
    if (!content) return std::unexpected(kIoError);
    auto name = it->path().lexically_relative(source).generic_string();
    if (auto added = writer->add(name, *content); !added) return added;
  }
  if (ec) return std::unexpected(kIoError);
  return writer->finish();
}

}  // namespace

std::uint32_t crc32(const std::string& bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Each step shifts one bit out and applies the polynomial if that bit was 1. For i = 128,
      // seven shifts lead to 1 and the eighth gives 0xEDB88320, which is table[128].
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // The start value and the final inversion belong to the zip checksum. Empty content skips the
  // loop and gives 0.
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

DosTime dos_time(std::chrono::system_clock::time_point t) {
  auto seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!::gmtime_r(&seconds, &tm)) return {};
  int year = tm.tm_year + 1900;
  // The year has 7 bits counted from 1980, so 2107 is the last that fits, as 127. Other years give
  // a default DosTime instead of a wrapped one.
  if (year < 1980 || year > 2107) return {};
  DosTime out;
  out.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // Only 5 bits are left for the seconds, so they are halved: 14:30:21 becomes (14 << 11) | (30 <<
  // 5) | 10 = 29642, and the odd second is lost. The fields are in UTC, as gmtime_r fills them.
  out.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return out;
}

std::expected<ZipWriter, std::string> ZipWriter::create(const std::filesystem::path& file, DosTime time) {
  auto opened = platform::HostFile::open(file, {platform::FileOpen::CreateAlways});
  if (!opened) return std::unexpected(kIoError);
  return ZipWriter(std::move(*opened), time);
}

std::expected<void, std::string> ZipWriter::put(const std::string& bytes) {
  if (!file_.write_all(bytes)) return std::unexpected(kIoError);
  // Moves only after a successful write, so it equals the length of the file so far; entry offsets
  // and the start of the directory are taken from it.
  offset_ += bytes.size();
  return {};
}

// Refuses an entry that would not fit before writing any of it. The 30 in the check is the fixed
// part of the header built below, which the name and the content follow.
std::expected<void, std::string> ZipWriter::add(const std::string& name, const std::string& content) {
  // Without the 64-bit extensions every size and offset fits 32 bits.
  if (!file_ || name.size() > 0xFFFF || content.size() > 0xFFFFFFFEu ||
      offset_ + 30 + name.size() + content.size() > 0xFFFFFFFEu || entries_.size() >= 0xFFFF)
    return std::unexpected(kIoError);
  // The offset is taken before put() moves it, because the directory has to point at the start of
  // this header.
  Entry e{name, crc32(content), static_cast<std::uint32_t>(content.size()), static_cast<std::uint32_t>(offset_)};
  std::string header;
  le32(header, 0x04034b50);
  le16(header, kVersionNeeded);
  le16(header, name_flags(name));
  le16(header, 0);  // stored
  le16(header, time_.time);
  le16(header, time_.date);
  le32(header, e.crc);
  // Written twice, as the compressed and the plain size, which are equal for stored content.
  le32(header, e.size);
  le32(header, e.size);
  le16(header, static_cast<std::uint16_t>(name.size()));
  le16(header, 0);  // no extra field
  header += name;
  if (auto r = put(header); !r) return r;
  if (auto r = put(content); !r) return r;
  // Remembered only after header and content are written, so the directory lists no incomplete
  // entry.
  entries_.push_back(std::move(e));
  return {};
}

// Takes 46 bytes plus the name for each directory record and 22 for the end record. One entry
// "a.hvr" with 10 bytes takes 30 + 5 + 10 = 45, its directory 51 starting at offset 45, and the
// whole archive 118.
std::expected<void, std::string> ZipWriter::finish() {
  if (!file_) return std::unexpected(kIoError);
  std::string directory;
  for (const auto& e : entries_) {
    le32(directory, 0x02014b50);
    le16(directory, kVersionMadeBy);
    le16(directory, kVersionNeeded);
    le16(directory, name_flags(e.name));
    le16(directory, 0);
    le16(directory, time_.time);
    le16(directory, time_.date);
    le32(directory, e.crc);
    le32(directory, e.size);
    le32(directory, e.size);
    le16(directory, static_cast<std::uint16_t>(e.name.size()));
    le16(directory, 0);  // extra
    le16(directory, 0);  // comment
    le16(directory, 0);  // disk
    le16(directory, 0);  // internal attributes
    le32(directory, kRegularFile0644);
    le32(directory, e.offset);
    directory += e.name;
  }
  if (offset_ + directory.size() > 0xFFFFFFFEu) return std::unexpected(kIoError);
  std::string end;
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  // The count appears twice: entries on this disk and entries in total, the same for a single-part
  // archive.
  le16(end, static_cast<std::uint16_t>(entries_.size()));
  le16(end, static_cast<std::uint16_t>(entries_.size()));
  le32(end, static_cast<std::uint32_t>(directory.size()));
  // offset_ still marks the start of the directory here, so this record must be built before put()
  // writes it.
  le32(end, static_cast<std::uint32_t>(offset_));
  le16(end, 0);  // no comment
  if (auto r = put(directory + end); !r) return r;
  if (!file_.close()) return std::unexpected(kIoError);
  return {};
}

// Replaces the last extension only: "a.b.hvr" gives "a.b.zip". A name with no dot, or only a
// leading one, keeps everything: ".hvr" gives ".hvr.zip".
std::string archive_name(const std::string& hvr_file_name) {
  auto dot = hvr_file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return hvr_file_name + ".zip";
  return hvr_file_name.substr(0, dot) + ".zip";
}

std::expected<std::pair<std::string, std::string>, std::string> build_answers_zip(
    const std::string& hvr_file_name, const std::string& hvr,
    const std::optional<std::vector<std::string>>& session_logs, std::chrono::system_clock::time_point now) {
  // Owns everything written below, so each return, early or not, removes it.
  auto temp = TempFolder::create();
  if (!temp) return std::unexpected("Failed to create parent temp dir: " + temp.error());
  auto source = temp->path() / "source";
  std::error_code ec;
  // The call returns false without an error if the folder already exists, hence the extra text for
  // that case.
  if (!std::filesystem::create_directory(source, ec) || ec)
    return std::unexpected("Failed to create source temp dir: " + (ec ? ec.message() : std::string("exists")));
  if (auto w = write_file(source / hvr_file_name, hvr); !w)
    return std::unexpected("Failed to write temp hvr file: " + w.error());
  for (const auto& log : session_logs.value_or(std::vector<std::string>{})) {
    auto name = std::filesystem::path(log).filename();
    if (name.empty()) continue;
    std::filesystem::copy_file(log, source / name, std::filesystem::copy_options::overwrite_existing, ec);
    // A log that cannot be copied is left out with a warning, as the answers matter more than the
    // logs.
    if (ec) {
      HV_WARN(kZipTarget, fmt::format("Failed to copy log file: {}", ec.message()));
      ec.clear();
    }
  }
  // Placed beside source and not in it, so the archive does not pick up itself.
  auto zip = temp->path() / "zip";
  if (auto z = zip_folder(source, zip, dos_time(now)); !z)
    return std::unexpected("Failed to create temporary zip archive: " + z.error());
  auto bytes = read_file(zip);
  if (!bytes) return std::unexpected("Failed to read temporary zip file into buffer: " + bytes.error());
  return std::pair{archive_name(hvr_file_name), std::move(*bytes)};
}

// None means that the log folder is unset, is not valid UTF-8 or cannot be listed. An empty list
// means that it was read but nothing matched, and only that case is warned about.
// build_answers_zip treats both alike.
std::optional<std::vector<std::string>> collect_session_logs(const std::optional<std::filesystem::path>& log_folder,
                                                             const std::string& session_id) {
  if (!log_folder || !base::is_valid_utf8(log_folder->string())) return std::nullopt;
  auto steps = listing::list_folder(*log_folder);
  if (!steps) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& step : *steps) {
    // An entry that cannot be read, or whose name is no text, is passed over.
    if (!step) continue;
    auto name = step->path.filename().string();
    if (!base::is_valid_utf8(name)) continue;
    // The id may stand anywhere in the name, so "s1" finds "app-s1.log" and also "app-s12.log".
    if (name.find(session_id) != std::string::npos) out.push_back(step->path.string());
  }
  if (out.empty())
    HV_WARN("plugin_io::zip::zip_utils", fmt::format("No log files found with session id: {}", session_id));
  return out;
}

}  // namespace plugin_io
