#include "lockdown_windows/process/info.hpp"

#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::process {

namespace {

constexpr const char* kTarget = "lockdown_windows::process";

}  // namespace

std::optional<std::uint32_t> process_session_id(std::string_view image_name) {
  auto processes = platform::processes();
  auto snapshot = processes->snapshot_processes();
  if (!snapshot) {
    HV_ERROR(kTarget, "failed to take process snapshot", {"err", platform::display(snapshot.error())});
    return std::nullopt;
  }
  auto wanted = platform::to_utf16(image_name);
  for (const auto& entry : *snapshot) {
    if (entry.exe_file != wanted) continue;
    auto session = processes->process_id_to_session_id(entry.process_id);
    if (!session) {
      HV_ERROR(kTarget, "failed to query session owning process",
               {"err", platform::display(session.error())});
      return std::nullopt;
    }
    return *session;
  }
  return std::nullopt;
}

}  // namespace lockdown_windows::process
