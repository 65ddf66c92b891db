// The answers archive: a zip file of stored entries at the archive's root
// (UTC DOS times, Unix mode 0644, no extra fields, no comment), built from a
// temporary folder; and the choice of the session's log files for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_files.hpp"

namespace plugin_io {

// The DOS date and time of a UTC time; 1980-01-01 00:00:00 when the DOS form
// cannot hold it.
struct DosTime {
  std::uint16_t date = 0x21;  // 1980-01-01
  std::uint16_t time = 0;
};
DosTime dos_time(std::chrono::system_clock::time_point t);

// Writes a zip file of stored entries to a file; every failure is "i/o error".
class ZipWriter {
 public:
  // Writes to `file` (created or truncated).
  static std::expected<ZipWriter, std::string> create(const std::filesystem::path& file, DosTime time);
  ZipWriter(ZipWriter&&) noexcept = default;
  ZipWriter& operator=(ZipWriter&&) = delete;

  std::expected<void, std::string> add(const std::string& name, const std::string& content);
  // Writes the central directory and closes the file.
  std::expected<void, std::string> finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
  };
  ZipWriter(platform::HostFile file, DosTime time) : file_(std::move(file)), time_(time) {}
  std::expected<void, std::string> put(const std::string& bytes);

  platform::HostFile file_;
  DosTime time_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
};

std::uint32_t crc32(const std::string& bytes);

// answers.hvr -> answers.zip, answers -> answers.zip, .hvr -> .hvr.zip.
std::string archive_name(const std::string& hvr_file_name);

// (archive name, archive bytes), or the reason the archive cannot be built.
std::expected<std::pair<std::string, std::string>, std::string> build_answers_zip(
    const std::string& hvr_file_name, const std::string& hvr,
    const std::optional<std::vector<std::string>>& session_logs, std::chrono::system_clock::time_point now);

// The entries of `log_folder` whose names contain `session_id`, or none when
// the folder is not known or cannot be listed.
std::optional<std::vector<std::string>> collect_session_logs(const std::optional<std::filesystem::path>& log_folder,
                                                             const std::string& session_id);

}  // namespace plugin_io
