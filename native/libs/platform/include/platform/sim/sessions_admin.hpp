// Direct changes to the simulated machine's sessions and accounts, for tests
// and the command-line tool (no faults, no journal).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

struct SessionRecord {
  Dword session_id = 0;
  std::u16string win_station_name;
  Dword state = 0;                      // WTS_CONNECTSTATE_CLASS
  std::optional<std::string> user_sid;  // the logged-on user, if any
  bool console = false;                 // attached to the physical console
};

// Adds or replaces a session; a new one is listed last. A console session
// takes the console from any other.
OsResult<void> put_session(Machine& machine, const SessionRecord& session);
OsResult<void> remove_session(Machine& machine, Dword session_id);
OsResult<void> remove_all_sessions(Machine& machine);
// Detaches the console (nothing) or attaches it to an existing session.
OsResult<void> set_console_session(Machine& machine, std::optional<Dword> session_id);
// In the order WTSEnumerateSessionsW lists them.
OsResult<std::vector<SessionRecord>> sessions(Machine& machine);

struct AccountRecord {
  std::string sid;
  std::string name;
  std::string domain;
  std::string kind;  // "user", "well-known", "alias"
  std::optional<std::string> profile_path;
};

OsResult<void> put_account(Machine& machine, const AccountRecord& account);
OsResult<std::vector<AccountRecord>> accounts(Machine& machine);

}  // namespace platform::sim::admin
