/*
 * Asks the Windows system file checker, sfc.exe, whether one file is intact. The answer has three
 * states: true, false, or empty when it cannot be told, as without admin rights, outside the
 * Windows directory or after a nonzero exit code. The rights and the directory are checked before
 * the checker is started, and runs go one at a time under a lock. The public function logs errors
 * and passes them on.
 */
#include "lockdown_windows/process/integrity.hpp"

#include <mutex>

#include <fmt/format.h>

#include "lockdown_windows/fs.hpp"
#include "lockdown_windows/paths.hpp"
#include "lockdown_windows/user.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::process::signing {

namespace {

constexpr const char* kIntegrityTarget = "lockdown_windows::process::signing";
constexpr char16_t kFallbackWindowsDirectory[] = u"C:/Windows/";

// At most one system file checker at a time.
std::mutex& checker_lock() {
  static std::mutex m;
  return m;
}

bool is_white_space(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u16string trimmed(std::u16string text) {
  // With white space alone, first runs up to last and the result is an empty string.
  std::size_t first = 0, last = text.size();
  while (first < last && is_white_space(text[first])) ++first;
  while (last > first && is_white_space(text[last - 1])) --last;
  return text.substr(first, last - first);
}

std::u16string windows_directory() {
  const auto& found = fs::system_directories();
  if (!found) {
    HV_WARN(kIntegrityTarget, "failed to query windows directory", {"err", display(found.error())});
    return kFallbackWindowsDirectory;
  }
  // A query that succeeds without a directory ends in the same fallback as a failed one, so check
  // has a prefix to compare with in both cases.
  return found->value_or(kFallbackWindowsDirectory);
}

// Runs the checker on the backslashed path: its trimmed output and exit code.
WindowsResult<std::pair<std::string, platform::Dword>> run_checker(const std::u16string& path) {
  auto program = fs::system_program_path(u"sfc.exe");
  if (!program) return std::unexpected(program.error());
  // Held until the function returns, so a second caller waits here while the checker runs.
  std::lock_guard lock(checker_lock());
  auto output = platform::child_processes()->run_program(*program, {u"/VERIFYFILE=\"" + path + u"\""}, 0);
  if (!output) return std::unexpected(WindowsError::ProcessCheckFailed(platform::display(output.error())));
  const auto& bytes = output->standard_output;
  // The output is read as UTF-16, two bytes to a unit, so an odd length cannot be a whole text.
  if (bytes.size() % 2 != 0)
    return std::unexpected(WindowsError::ProcessCheckFailed(
        fmt::format("the output of sfc.exe has an odd length of {} bytes", bytes.size())));
  auto text = platform::from_utf16_lossy(trimmed(platform::utf16_from_bytes(bytes)));
  return std::pair(std::move(text), output->exit_code);
}

WindowsResult<std::optional<bool>> check(const std::u16string& path) {
  if (!user::is_elevated()) {
    HV_WARN(kIntegrityTarget, "tried calling `is_system_file_integrity_intact` without admin privileges");
    return std::optional<bool>();
  }
  if (!paths::starts_with(path, windows_directory())) return std::optional<bool>();
  // The prefix test above uses the path as given. The checker gets this copy, with unpaired
  // surrogates replaced and slashes turned: C:/Windows/a.dll becomes C:\Windows\a.dll.
  std::u16string backslashed = platform::replace_unpaired_surrogates(path);
  for (auto& c : backslashed)
    if (c == u'/') c = u'\\';
  auto checked = run_checker(backslashed);
  if (!checked) return std::unexpected(checked.error());
  const auto& [text, exit_code] = *checked;
  if (exit_code != 0) {
    HV_DEBUG(kIntegrityTarget, "sfc failed", {"err", text}, {"path", platform::from_utf16_lossy(backslashed)});
    return std::optional<bool>();
  }
  if (logging::enabled(logging::Level::Trace, kIntegrityTarget))
    logging::emit(logging::Level::Trace, kIntegrityTarget, fmt::format("sfc output: {}", text), {}, __FILE__, __LINE__);
  // A single line of output counts as intact; no output or several lines count as not intact. This
  // relies on the trimming in run_checker, since a line break left at the end would look like a
  // second line.
  return std::optional<bool>(!text.empty() && text.find('\n') == std::string::npos);
}

}  // namespace

WindowsResult<std::optional<bool>> is_system_file_integrity_intact(const std::u16string& path) {
  logging::Span span(logging::Level::Debug, kIntegrityTarget, "is_system_file_integrity_intact",
                     {{"path", platform::from_utf16_lossy(path)}});
  auto entered = span.enter();
  auto result = check(path);
  if (!result) HV_ERROR(kIntegrityTarget, "is_system_file_integrity_intact failed", {"error", display(result.error())});
  return result;
}

}  // namespace lockdown_windows::process::signing
