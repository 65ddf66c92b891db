// Per-user roots: HKEY_CURRENT_USER and HKEY_CLASSES_ROOT are the interactive
// user's keys under HKEY_USERS, found through the user sessions.
#include "lockdown_windows/process/handle.hpp"
#include "lockdown_windows/process/info.hpp"
#include "lockdown_windows/registry.hpp"
#include "lockdown_windows/settings.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::registry {

namespace {

constexpr const char* kRegistryUserTarget = "lockdown_windows::registry";

using platform::Handle;
using platform::OsError;

// The attached text names the Windows call that failed, since the Token kind alone covers several
// of them.
base::Report<RegistryError> token_report(const OsError& error, std::string attachment) {
  return base::Report(error).change_context(RegistryError::Token()).attach(std::move(attachment));
}

SessionInfo session_info_of(const platform::WtsSessionInfo& entry) {
  return SessionInfo{entry.session_id, platform::replace_unpaired_surrogates(entry.win_station_name), entry.state};
}

// The user token read here, closed on every way out.
struct UserTokenTraits : process::handle::KernelHandleTraits {
  // Runs during cleanup and cannot return an error, so a failed close ends up in the log.
  static void close(Handle token) noexcept {
    auto closed = platform::handles()->close_handle(token);
    if (!closed)
      HV_ERROR(kRegistryUserTarget, "failed to close token handle", {"err", platform::display(closed.error())});
  }
};
using UserToken = platform::ScopedHandle<UserTokenTraits>;

// Of several active sessions, the one that runs the desktop program.
std::optional<SessionInfo> choose_session(const std::vector<SessionInfo>& active) {
  if (active.empty()) {
    HV_ERROR(kRegistryUserTarget, "no active sessions found");
    return std::nullopt;
  }
  // With a single active session there is nothing to choose, so the process lookup is skipped and
  // the desktop program need not be running.
  if (active.size() == 1) return active.front();
  auto running = process::process_session_id(settings::kDesktopProgramImage);
  if (!running) {
    HV_ERROR(kRegistryUserTarget, "no session was running halvarin", {"active_sessions", active});
    return std::nullopt;
  }
  // The program may run in a session that is not active, for example a disconnected one. Then
  // nothing matches and no session is chosen.
  for (const auto& s : active)
    if (s.session_id == *running) return s;
  return std::nullopt;
}

// Nobody holds a token on the console session: the token of the active
// session chosen above, if it has one.
RegistryResult<std::optional<Handle>> token_of_an_active_session() {
  // An empty optional means that no usable session or token was found, which has been logged where
  // it was noticed or is left to the caller. Only a failed enumeration is returned as an error.
  auto sessions = platform::sessions();
  std::vector<SessionInfo> active;
  {
    auto listed = sessions->enumerate_sessions();
    if (!listed) {
      HV_ERROR(kRegistryUserTarget, "WTSEnumerateSessionsW failed", {"err", platform::display(listed.error())});
      return base::fail(token_report(listed.error(), "`WTSEnumerateSessionsW` failed"));
    }
    for (const auto& entry : *listed)
      if (entry.state == platform::kWtsActive) active.push_back(session_info_of(entry));
  }  // the listing is gone before the process table is read
  auto chosen = choose_session(active);
  if (!chosen) return std::optional<Handle>();
  auto token = sessions->query_user_token(chosen->session_id);
  // Ownership of the raw token passes to the caller, which has to close it.
  if (token) return std::optional<Handle>(*token);
  HV_WARN(kRegistryUserTarget, "WTSQueryUserToken failed again", {"err", platform::display(token.error())},
          {"session", *chosen});
  return std::optional<Handle>();
}

// Tries the console session first and turns to other active sessions only when Windows says the
// console has no token, as when the user is connected remotely. Any other failure is returned at
// once, since another session's user would not answer for it.
RegistryResult<std::string> current_user_sid() {
  auto sessions = platform::sessions();
  auto token = sessions->query_user_token(sessions->active_console_session_id());
  if (!token) {
    OsError console_error = token.error();
    if (!console_error.is_win32(platform::kErrorNoToken)) {
      HV_ERROR(kRegistryUserTarget, "WTSQueryUserToken failed", {"err", platform::display(console_error)});
      return base::fail(token_report(console_error, "`WTSQueryUserToken` failed"));
    }
    auto other = HV_TRY(token_of_an_active_session());
    if (!other) {
      HV_ERROR(kRegistryUserTarget, "failed to find a valid session", {"err", platform::display(console_error)});
      // Reports the console error, because the fallback signals its own dead ends merely by an
      // empty optional.
      return base::fail(token_report(console_error, "`WTSQueryUserToken` failed"));
    }
    token = *other;
  }
  // From here both kinds of token have one owner. It must exist before the query below, which can
  // return early.
  UserToken closer(*token);
  auto user = HV_TRY(process::handle::get_token_information(*token));
  return process::handle::sid_to_string(user.sid());
}

}  // namespace

std::string debug_text(const SessionInfo& session) {
  return base::debug::Record("SessionInfo")
      .field("session_id", session.session_id)
      .field("win_station_name", platform::from_utf16_lossy(session.win_station_name))
      .field("state", session.state)
      .finish();
}

// Wraps the lookup in a span and logs its failure once. Nothing is cached: each call queries the
// sessions again, so the answer follows a change of user.
RegistryResult<std::string> get_current_user_sid() {
  logging::Span span(logging::Level::Debug, kRegistryUserTarget, "get_current_user_sid");
  auto entered = span.enter();
  auto sid = current_user_sid();
  if (!sid) HV_ERROR(kRegistryUserTarget, "get_current_user_sid failed", {"error", sid.error()});
  return sid;
}

// The registry functions call this before they open anything, so that a process running under
// another account reaches the interactive user's keys and not its own. With SID S-1-5-21-7,
// HKEY_CURRENT_USER and Software\App become HKEY_USERS and S-1-5-21-7\Software\App. Other roots
// pass through without a session lookup and cannot fail here.
RegistryResult<ResolvedKey> resolve_user_key(Hkey root, std::string_view key_path) {
  if (root == platform::kHkeyCurrentUser) {
    auto sid = HV_TRY(get_current_user_sid());
    return ResolvedKey{platform::kHkeyUsers, sid + "\\" + std::string(key_path)};
  }
  if (root == platform::kHkeyClassesRoot) {
    auto sid = HV_TRY(get_current_user_sid());
    // The user's own classes live in a separate hive named after the SID with _Classes appended.
    // Only that hive is addressed, not the merged view that also includes the machine's classes.
    return ResolvedKey{platform::kHkeyUsers, sid + "_Classes\\" + std::string(key_path)};
  }
  return ResolvedKey{root, std::string(key_path)};
}

}  // namespace lockdown_windows::registry
