// The terminal-services facility: user sessions and their tokens (WTS* of
// wtsapi32 and kernel32).
#pragma once

#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// WTS_CONNECTSTATE_CLASS
inline constexpr Dword kWtsActive = 0;
inline constexpr Dword kWtsConnected = 1;
inline constexpr Dword kWtsConnectQuery = 2;
inline constexpr Dword kWtsShadow = 3;
inline constexpr Dword kWtsDisconnected = 4;
inline constexpr Dword kWtsIdle = 5;
inline constexpr Dword kWtsListen = 6;
inline constexpr Dword kWtsReset = 7;
inline constexpr Dword kWtsDown = 8;
inline constexpr Dword kWtsInit = 9;

// WTSGetActiveConsoleSessionId's answer when no session is attached.
inline constexpr Dword kNoConsoleSession = 0xFFFFFFFF;

// One WTS_SESSION_INFOW entry, copied out of the system's array.
struct WtsSessionInfo {
  Dword session_id = 0;
  std::u16string win_station_name;  // code units as the system gives them
  Dword state = kWtsDown;
};

class Sessions {
 public:
  virtual ~Sessions() = default;

  // WTSGetActiveConsoleSessionId.
  virtual Dword active_console_session_id() = 0;
  // WTSQueryUserToken: a primary token of the user logged on to the session,
  // owned by the caller (close it with Handles::close_handle). ERROR_NO_TOKEN
  // when nobody is logged on there.
  virtual OsResult<Handle> query_user_token(Dword session_id) = 0;
  // WTSEnumerateSessionsW on the local server (reserved 0, version 1). The
  // system's array is copied and released with WTSFreeMemory before returning.
  virtual OsResult<std::vector<WtsSessionInfo>> enumerate_sessions() = 0;
  // WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName):
  // the user name (empty when nobody is logged on), copied out and released
  // with WTSFreeMemory. ERROR_FILE_NOT_FOUND for a session that does not exist.
  virtual OsResult<std::u16string> query_session_user_name(Dword session_id) = 0;
};

}  // namespace platform
