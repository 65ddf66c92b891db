// hv-platform session and proc: the user sessions and the process table.
#include "args.hpp"
#include "platform/sessions.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/sessions_admin.hpp"
#include "platform/sim/trust_admin.hpp"
#include "platform/utf16.hpp"

namespace hv_platform {

namespace {

namespace admin = platform::sim::admin;

// Used in both directions, by session_state_name for output and parse_state for input, so a state
// added here can at once be shown and set.
constexpr std::pair<const char*, platform::Dword> kSessionStates[] = {
    {"active", platform::kWtsActive},
    {"connected", platform::kWtsConnected},
    {"connectquery", platform::kWtsConnectQuery},
    {"shadow", platform::kWtsShadow},
    {"disconnected", platform::kWtsDisconnected},
    {"idle", platform::kWtsIdle},
    {"listen", platform::kWtsListen},
    {"reset", platform::kWtsReset},
    {"down", platform::kWtsDown},
    {"init", platform::kWtsInit},
};

// A state that is not in the table is printed as its number, so a listing never fails on one.
std::string session_state_name(platform::Dword state) {
  for (const auto& [name, value] : kSessionStates)
    if (value == state) return name;
  return std::to_string(state);
}

// The match is exact, including letter case. Empty text matches no entry, and set_session relies
// on this to refuse a missing --state.
std::optional<platform::Dword> parse_state(const std::string& text) {
  for (const auto& [name, value] : kSessionStates)
    if (text == name) return value;
  return std::nullopt;
}

// One line per session: id, station, state, user and a console mark. A session without a user
// shows "-".
int list_sessions(platform::sim::Machine& machine) {
  auto sessions = admin::sessions(machine);
  if (!sessions) return fail_with(sessions.error());
  for (const auto& s : *sessions)
    fmt::print("{:>6}  {:<12}  {:<12}  {}{}\n", s.session_id, platform::from_utf16_lossy(s.win_station_name),
               session_state_name(s.state), s.user_sid.value_or("-"), s.console ? "  (console)" : "");
  return kExitOk;
}

// Builds the complete record from the options instead of changing a stored one: without --user it
// holds no user, and without --console its console flag is off.
int set_session(platform::sim::Machine& machine, platform::Dword id, const Args& args) {
  auto state = parse_state(args.option("state").value_or(""));
  auto station = args.option("station");
  if (!state || !station) return usage_error("session set needs --station and a known --state");
  // Filled by position, so the values must keep the order of the fields in SessionRecord.
  admin::SessionRecord s{id, platform::to_utf16(*station), *state, args.option("user"), args.flag("console")};
  if (auto r = admin::put_session(machine, s); !r) return fail_with(r.error());
  return kExitOk;
}

}  // namespace

// Handles `list` and `console none` first, as neither has a session id; all other forms need
// exactly a verb and a number.
int session_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() == 1 && w[0] == "list") return list_sessions(machine);
  if (w.size() != 2) return usage_error("session list|set|remove|console");
  // Must come before the number is parsed, because "none" would be refused as a session id. The
  // empty optional stands for having no console session.
  if (w[0] == "console" && w[1] == "none") {
    if (auto r = admin::set_console_session(machine, std::nullopt); !r) return fail_with(r.error());
    return kExitOk;
  }
  auto id = parse_number(w[1]);
  if (!id) return usage_error("a session id is a number");
  auto session = static_cast<platform::Dword>(*id);
  // Shared by `remove` and `console`, whose errors are reported once at the end. `set` returns
  // directly, since set_session already gives an exit code.
  platform::OsResult<void> done;
  if (w[0] == "set") return set_session(machine, session, args);
  if (w[0] == "remove") {
    done = admin::remove_session(machine, session);
  } else if (w[0] == "console") {
    done = admin::set_console_session(machine, session);
  } else {
    return usage_error("session list|set|remove|console");
  }
  if (!done) return fail_with(done.error());
  return kExitOk;
}

namespace {

// One line per process: its pid, parent pid, session, program name and image path, with "-" when
// no path is recorded.
int list_processes(platform::sim::Machine& machine) {
  auto processes = admin::processes(machine);
  if (!processes) return fail_with(processes.error());
  for (const auto& p : *processes)
    fmt::print("{:>6}  {:>6}  {:>3}  {:<24}  {}\n", p.pid, p.parent_pid, p.session_id,
               platform::from_utf16_lossy(p.exe_name), p.image_path ? platform::from_utf16_lossy(*p.image_path) : "-");
  return kExitOk;
}

}  // namespace

// The process counterpart of session_command: `list` and `start` are sent on first, and what
// remains must be a verb and a process id.
int proc_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() == 1 && w[0] == "list") return list_processes(machine);
  // Has to be tested before the check for two words, because a start may carry any number of
  // arguments; proc_start checks for the image itself.
  if (!w.empty() && w[0] == "start") return proc_start(machine, args);
  if (w.size() != 2) return usage_error("proc list|register|remove|start");
  auto pid = parse_number(w[1]);
  if (!pid) return usage_error("a process id is a number");
  platform::OsResult<void> done;
  if (w[0] == "register") {
    // An option that is not given leaves its part of the record open: session_id keeps the default
    // of RealProcessOptions and user_sid stays empty.
    admin::RealProcessOptions options;
    if (auto s = args.option("session")) {
      auto n = parse_number(*s);
      // Returns before anything is registered, so a bad --session leaves the process table
      // unchanged.
      if (!n) return usage_error("--session is a number");
      options.session_id = static_cast<platform::Dword>(*n);
    }
    options.user_sid = args.option("user");
    options.elevated = args.flag("elevated");
    done = admin::register_real_process(machine, static_cast<platform::Dword>(*pid), options);
  } else if (w[0] == "remove") {
    done = admin::remove_process(machine, static_cast<platform::Dword>(*pid));
  } else {
    return usage_error("proc list|register|remove");
  }
  if (!done) return fail_with(done.error());
  return kExitOk;
}

// Records the signer for a file within the simulated machine. The file is the only word allowed,
// and --signer is required.
int sign_command(platform::sim::Machine& machine, const Args& args) {
  auto signer = args.option("signer");
  if (args.words.size() != 1 || !signer) return usage_error("sign FILE --signer NAME");
  auto done = admin::sign_file(machine, platform::to_utf16(args.words[0]), *signer);
  if (!done) return fail_with(done.error());
  return kExitOk;
}

// Signs without a machine: the signature is written through write_signature_sidecar for the path
// as typed.
int sign_sidecar(const Args& args) {
  auto signer = args.option("signer");
  if (args.words.size() != 1 || !signer) return usage_error("sign FILE --signer NAME --sidecar");
  // The call only tells success from failure, so the message can name the file but not a cause.
  if (!admin::write_signature_sidecar(args.words[0], *signer)) {
    fmt::print(stderr, "error: cannot sign {}\n", args.words[0]);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace hv_platform
