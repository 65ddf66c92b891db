/*
 * Answers questions about a running process: its image path and start time by PID, its session by
 * image name. It also turns SDDL text into a security descriptor. The path lookup asks Windows
 * first and turns to the WMI service lookup for a process that denies access on opening or for a
 * service host. An empty optional there means that no path can be had, which is kept apart from an
 * error.
 */
#include "lockdown_windows/process/info.hpp"

#include "lockdown_windows/process/handle.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::process {

namespace {

constexpr const char* kInfoTarget = "lockdown_windows::process";
// MAX_PATH and its terminator.
constexpr platform::Dword kPathUnits = 261;

using platform::OsError;
using PathResult = WindowsResult<std::optional<std::u16string>>;

std::string info_text_of(const OsError& e) { return platform::display(e); }

// The service lookup for a process that refused to be opened.
PathResult service_path_of_protected(std::uint32_t pid, const OsError& open_error,
                                     const wmi::WmiConnection* connection) {
  HV_DEBUG(kInfoTarget,
           "attempted to open system process without sufficient privileges, checking if it might be a service",
           {"msg", info_text_of(open_error)}, {"pid", pid});
  auto service = wmi::find_service_by_pid(pid, connection);
  if (!service) HV_ERROR(kInfoTarget, "failed to query service path", {"err", display(service.error())}, {"pid", pid});
  return service;
}

// The queried path in its long form, or as queried when that cannot be had.
std::u16string long_form(const std::u16string& path) {
  std::u16string buffer(kPathUnits, u'\0');
  // The call returns the length without the NUL when the text fits, so at most 260 here, and the
  // needed size when it does not.
  auto n = platform::files()->get_long_path_name(path, buffer.data(), kPathUnits);
  // A long form that does not fit the buffer: keep the queried path.
  if (!n || *n == 0 || *n >= kPathUnits) return path;
  buffer.resize(*n);
  return buffer;
}

std::u16string final_component(const std::u16string& path) {
  // Both separators count. In C:\Windows\System32\svchost.exe the last one is at index 19, so the
  // name starts at 20; a path without one is returned whole.
  auto cut = path.find_last_of(u"\\/");
  return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

}  // namespace

PathResult process_image_path(std::uint32_t pid, const wmi::WmiConnection* connection) {
  // PID 0 is the idle process, which has no image file.
  if (pid == 0) return std::optional<std::u16string>();
  auto processes = platform::processes();
  auto opened = processes->open_process(platform::kProcessQueryLimitedInformation, false, pid);
  if (!opened) {
    const auto& err = opened.error();
    if (err.code() == platform::kEAccessDenied) return service_path_of_protected(pid, err, connection);
    // Windows answers a PID that names no process with an invalid-parameter error. The process may
    // have ended since the caller got its PID, so this gives no path rather than an error.
    if (err.code() == platform::kEInvalidArg) {
      HV_DEBUG(kInfoTarget, "process is most likely closed", {"msg", info_text_of(err)});
      return std::optional<std::u16string>();
    }
    HV_DEBUG(kInfoTarget, "failed to open process", {"err", info_text_of(err)}, {"pid", pid});
    return std::unexpected(WindowsError::OpenProcessFailed(info_text_of(err)));
  }
  handle::OwnedHandle process(*opened);
  std::u16string buffer(kPathUnits, u'\0');
  // Goes in as the buffer's capacity and comes back as the path's length without its NUL, which
  // the resize below relies on.
  platform::Dword size = kPathUnits;
  auto queried =
      processes->query_full_process_image_name(process.get(), platform::kProcessNameWin32, buffer.data(), &size);
  if (!queried) {
    const auto& err = queried.error();
    if (err.is_win32(platform::kErrorGenFailure)) {
      HV_DEBUG(kInfoTarget, "process is a core system or zombie process, so we skip getting a path",
               {"err", info_text_of(err)}, {"pid", pid});
      return std::optional<std::u16string>();
    }
    if (err.code() == platform::kEAccessDenied) {
      HV_DEBUG(kInfoTarget, "process cannot be accessed, so no path is found", {"err", info_text_of(err)},
               {"pid", pid});
      return std::optional<std::u16string>();
    }
    HV_ERROR(kInfoTarget, "failed to query process path", {"err", info_text_of(err)}, {"pid", pid});
    return std::unexpected(WindowsError::ProcessCheckFailed("failed to query process path: " + info_text_of(err)));
  }
  buffer.resize(size);
  std::u16string path = long_form(buffer);
  // Many services run inside svchost.exe, so its path does not tell which one this is. A
  // successful lookup is returned as it stands; after a failed one the path of svchost.exe itself
  // is used. The comparison is case-sensitive.
  if (final_component(path) == u"svchost.exe") {
    auto service = wmi::find_service_by_pid(pid, connection);
    if (service) return service;
    HV_WARN(kInfoTarget, "failed to query service path", {"msg", display(service.error())}, {"pid", pid});
  }
  return std::optional<std::u16string>(path);
}

WindowsResult<std::uint64_t> process_start_time(std::uint32_t pid) {
  auto process = handle::open_process(pid, platform::kProcessQueryLimitedInformation);
  if (!process) return std::unexpected(process.error());
  auto times = platform::processes()->get_process_times(process->get());
  if (!times) {
    HV_ERROR(kInfoTarget, "failed to query process times", {"err", info_text_of(times.error())});
    return std::unexpected(WindowsError::ProcessCheckFailed(info_text_of(times.error())));
  }
  // Turns 100-nanosecond ticks since 1601 into whole seconds since 1970: 132223104000000000 gives
  // 13222310400, and less 11644473600 that is 1577836800, the start of 2020 in UTC. The fraction
  // of a second is cut off.
  return times->creation / 10000000 - 11644473600ull;
}

// Takes the first process in the snapshot whose file name equals the given one, case included. If
// its session cannot be read, the search ends with nothing instead of trying a later match.
std::optional<std::uint32_t> process_session_id(std::string_view image_name) {
  auto processes = platform::processes();
  auto snapshot = processes->snapshot_processes();
  if (!snapshot) {
    HV_ERROR(kInfoTarget, "failed to take process snapshot", {"err", info_text_of(snapshot.error())});
    return std::nullopt;
  }
  auto wanted = platform::to_utf16(image_name);
  for (const auto& entry : *snapshot) {
    if (entry.exe_file != wanted) continue;
    auto session = processes->process_id_to_session_id(entry.process_id);
    if (!session) {
      HV_ERROR(kInfoTarget, "failed to query session owning process", {"err", info_text_of(session.error())});
      return std::nullopt;
    }
    return *session;
  }
  return std::nullopt;
}

platform::OsResult<std::vector<std::byte>> security_descriptor_from_sddl(std::string_view sddl) {
  // The conversion reads up to the first NUL, so the rest of the descriptor would be dropped
  // without notice.
  if (sddl.find('\0') != std::string_view::npos) return platform::os_fail(platform::kErrorInvalidParameter);
  return platform::security()->convert_string_security_descriptor(platform::to_utf16(sddl), platform::kSddlRevision1);
}

}  // namespace lockdown_windows::process
