#include "handlers/windows/process_reviver.hpp"
#include "lockdown_core/model.hpp"

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "lockdown_windows/paths.hpp"
#include "lockdown_windows/process/handle.hpp"
#include "lockdown_windows/process/start.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_core::handlers::windows {

namespace {

namespace handle = lockdown_windows::process::handle;

constexpr std::string_view kProcessReviverTarget = "lockdown_core::handlers::windows::process_reviver";

// The first process named exactly "explorer.exe", opened to be a parent.
std::optional<handle::OwnedHandle> open_desktop_shell(const std::vector<platform::TableProcess>& table) {
  for (const auto& p : table) {
    if (p.name != u"explorer.exe") continue;
    auto opened = handle::open_process(p.pid, platform::kProcessCreateProcess);
    if (opened) return std::move(*opened);
    HV_ERROR(kProcessReviverTarget, "failed to open explorer.exe", {"err", display(opened.error())});
    return std::nullopt;
  }
  return std::nullopt;
}

// The file name of the record's path, for the log.
std::string process_name_of(const ProcessState& state) {
  auto text = platform::from_utf16_lossy(state.path);
  auto slash = text.find_last_of("\\/");
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The command line of a copy that revive_process starts from the record:
// the image, then the record's arguments (a first entry naming the image is
// dropped, as the start drops it).
std::vector<std::u16string> revived_command_line(const ProcessState& state) {
  std::vector<std::u16string> line{state.path};
  auto first = state.command_line.begin();
  if (first != state.command_line.end() && lockdown_windows::paths::same_path(*first, state.path)) ++first;
  line.insert(line.end(), first, state.command_line.end());
  return line;
}

// The running processes that are copies of the records: each process is a
// copy of at most one record. A copy has the record's image and command
// line (as recorded, or as the reviver's own start gives it) and, for a
// record started in its user's session, that session.
class RunningCopies {
 public:
  explicit RunningCopies(const std::vector<platform::TableProcess>& table) : table_(table) {}

  // Takes a running copy of the record not taken yet: its pid, or none.
  std::optional<platform::Dword> take(const ProcessState& state) {
    const auto revived = revived_command_line(state);
    for (const auto& p : table_) {
      if (taken_.contains(p.pid) || !p.exe || !lockdown_windows::paths::same_path(*p.exe, state.path)) continue;
      if (p.command_line != state.command_line && p.command_line != revived) continue;
      if (state.ran_as_user && state.session_id) {
        auto session = platform::processes()->process_id_to_session_id(p.pid);
        if (!session || *session != *state.session_id) continue;
      }
      taken_.insert(p.pid);
      return p.pid;
    }
    return std::nullopt;
  }

 private:
  const std::vector<platform::TableProcess>& table_;
  std::set<platform::Dword> taken_;
};

}  // namespace

std::vector<ProcessState> decode_process_states(const std::vector<std::string>& texts) {
  std::vector<ProcessState> out;
  for (const auto& text : texts) {
    auto state = lockdown_windows::process::process_state_from_json(text);
    if (state) {
      out.push_back(std::move(*state));
      continue;
    }
    HV_ERROR(kProcessReviverTarget, "failed to deserialize process state", {"err", state.error()},
             {"proc", fmt::format("{} bytes", text.size())});
  }
  return out;
}

asio::awaitable<Result<void>> ProcessReviver::run(const ApplicableOperation& operation) {
  HV_CO_TRY(texts, get_string_array_parameter(operation, definition_, 0));
  auto states = decode_process_states(*texts);
  // One look at the table serves the shell and the copies: the processes
  // this run starts are its own records' and are not counted again.
  std::vector<platform::TableProcess> table;
  if (auto listed = platform::process_table()->list_processes()) table = std::move(*listed);
  else HV_ERROR(kProcessReviverTarget, "failed to list processes", {"err", platform::display(listed.error())});
  auto shell = open_desktop_shell(table);
  if (!shell) HV_WARN(kProcessReviverTarget, "failed to locate or open explorer.exe");
  const platform::Handle parent = shell ? shell->get() : platform::Handle{};
  RunningCopies running(table);
  std::size_t failures = 0;
  for (const auto& state : states) {
    auto name = process_name_of(state);
    // The shell comes back once: a stop may have started it already.
    if (shell && lockdown_windows::paths::same_path(platform::to_utf16(name), u"explorer.exe")) {
      HV_DEBUG(kProcessReviverTarget, "desktop shell already running", {"process_name", name});
      continue;
    }
    // A record is started only while fewer copies run than there are
    // records of them: an undo run again after a crash starts none twice.
    if (auto copy = running.take(state)) {
      HV_DEBUG(kProcessReviverTarget, "process already running", {"process_name", name}, {"pid", *copy});
      continue;
    }
    auto started = handle::revive_process(state, shell ? &parent : nullptr);
    if (started) {
      HV_DEBUG(kProcessReviverTarget, "process launched", {"process_name", name}, {"pid", *started});
    } else {
      HV_ERROR(kProcessReviverTarget, "failed to launch process", {"err", display(started.error())},
               {"process_name", name});
      ++failures;
    }
  }
  if (failures != 0) {
    if (logging::enabled(logging::Level::Error, kProcessReviverTarget))
      logging::emit(logging::Level::Error, kProcessReviverTarget,
                    fmt::format("{} out of {} processes failed to launch", failures, states.size()), {}, __FILE__,
                    __LINE__);
  } else {
    HV_INFO(kProcessReviverTarget, "all processes launched!");
  }
  // The processes are started whatever the desktop program answers.
  auto answer = co_await send_started(operation);
  if (!answer)
    HV_ERROR(kProcessReviverTarget, "failed to notify operation started", {"err", display(answer.error().current())});
  co_return Result<void>{};
}

}  // namespace lockdown_core::handlers::windows
