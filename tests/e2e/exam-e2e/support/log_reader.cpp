/*
 * Follows a log file while another process is still writing it, and tells whether some other
 * process still has files open in a folder. Each query reads the whole file again and searches it
 * from a remembered byte position. A successful wait moves that position on, so successive waits
 * match in the order the log was written. A wait that runs out leaves the position where it was.
 */
#include "log_reader.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace exam_e2e {

bool folder_in_use(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  // The slash at the end keeps a folder "/tmp/a" from matching files below "/tmp/ab".
  const std::string prefix = folder.string() + "/";
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    // Entries of /proc whose names are all digits are processes; the rest is skipped, as is this
    // process.
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", gone)) {
      std::error_code closed;
      if (fs::read_symlink(fd.path(), closed).string().starts_with(prefix)) return true;
    }
  }
  return false;
}

std::string LogReader::all() const {
  std::ifstream in(path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool LogReader::holds(const std::string& text) const { return all().find(text, position_) != std::string::npos; }

bool LogReader::wait_for(const std::string& text, Clock::duration limit) {
  std::size_t found = std::string::npos;
  const bool seen = eventually(
      [&] {
        found = all().find(text, position_);
        return found != std::string::npos;
      },
      limit);
  if (seen) position_ = found + text.size();
  return seen;
}

std::optional<std::size_t> LogReader::wait_for_any(const std::vector<std::string>& texts, Clock::duration limit,
                                                   std::string* line) {
  std::optional<std::size_t> which;
  std::size_t at = std::string::npos;
  std::string text;
  eventually(
      [&] {
        text = all();
        at = std::string::npos;
        for (std::size_t i = 0; i < texts.size(); ++i) {
          auto found = text.find(texts[i], position_);
          // The earliest match wins, not the first text in the list: matches at 40 and 25 give
          // index 1.
          if (found != std::string::npos && found < at) at = found, which = i;
        }
        return which.has_value();
      },
      limit);
  if (!which) return std::nullopt;
  const auto begin = text.rfind('\n', at);
  auto end = text.find('\n', at);
  if (end == std::string::npos) end = text.size();
  if (line)
    *line = text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
  // Stops on the newline, or at the end of the text while the line is unfinished.
  position_ = end;
  return which;
}

void LogReader::skip_to_end() { position_ = all().size(); }

void LogReader::skip_to_last(const std::string& text) {
  const auto at = all().rfind(text);
  if (at != std::string::npos) position_ = at;
}

}  // namespace exam_e2e
