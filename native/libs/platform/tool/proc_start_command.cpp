// hv-platform proc start: a simulated process, as if a program had started it.
#include "args.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/sessions_admin.hpp"
#include "platform/utf16.hpp"

namespace hv_platform {

namespace {

namespace admin = platform::sim::admin;

// Cuts after the last separator of either kind: in "C:\Tools\app.exe" the cut is at index 8 and
// "app.exe" remains. A path without a separator is returned whole.
std::u16string file_name(const std::u16string& path) {
  auto cut = path.find_last_of(u"\\/");
  return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// Keeps three outcomes apart: an absent option gives nullopt and leaves `bad` alone, a number is
// returned, and malformed text gives nullopt and sets `bad`. The flag is never cleared here, so
// one flag can serve several calls and be checked once after them.
std::optional<platform::Dword> number_option(const Args& args, const std::string& name, bool& bad) {
  auto text = args.option(name);
  if (!text) return std::nullopt;
  auto n = parse_number(*text);
  if (!n) bad = true;
  return n ? std::optional(static_cast<platform::Dword>(*n)) : std::nullopt;
}

// The console session and its user, when there is one.
std::pair<platform::Dword, std::optional<std::string>> console_of(platform::sim::Machine& machine) {
  auto sessions = admin::sessions(machine);
  if (sessions)
    for (const auto& s : *sessions)
      if (s.console) return {s.session_id, s.user_sid};
  // Reached both when no session is the console and when the sessions could not be read; the
  // caller gets session 0 and no user rather than an error.
  return {0, std::nullopt};
}

}  // namespace

int proc_start(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() < 2) return usage_error("proc start IMAGE [ARG ...]");
  bool bad = false;
  auto parent = number_option(args, "parent", bad);
  auto session = number_option(args, "session", bad);
  if (bad) return usage_error("--parent and --session are numbers");
  auto [console_session, console_user] = console_of(machine);
  std::vector<std::u16string> command;
  // Word 0 is the verb, so the command starts at word 1, the image, and its arguments follow in
  // order.
  for (std::size_t i = 1; i < w.size(); ++i) command.push_back(platform::to_utf16(w[i]));
  // The session and the user fall back separately, each to the console session's own value when
  // its option is absent.
  admin::ProcessRecord record{
      .parent_pid = parent.value_or(0),
      .exe_name = file_name(command[0]),
      .image_path = command[0],
      .command_line = admin::join_command_line(command),
      .session_id = session.value_or(console_session),
      .user_sid = args.option("user") ? args.option("user") : console_user,
  };
  if (auto cwd = args.option("cwd")) record.working_dir = platform::to_utf16(*cwd);
  auto pid = admin::start_process(machine, record);
  if (!pid) return fail_with(pid.error());
  fmt::print("{}\n", *pid);
  return kExitOk;
}

}  // namespace hv_platform
