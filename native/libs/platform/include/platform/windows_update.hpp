// The Windows Update Agent's automatic updates (wuapi IAutomaticUpdates).
#pragma once

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

class WindowsUpdate {
 public:
  virtual ~WindowsUpdate() = default;

  // CoCreateInstance(CLSID_AutomaticUpdates, CLSCTX_ALL, IID_IAutomaticUpdates).
  virtual OsResult<Handle> create_automatic_updates() = 0;
  // IAutomaticUpdates::Pause / Resume.
  virtual OsResult<void> pause(Handle automatic_updates) = 0;
  virtual OsResult<void> resume(Handle automatic_updates) = 0;
  // Whether the agent's automatic updates are paused now. The interface has
  // no property for it; a Windows backend reads the agent's own record.
  virtual OsResult<bool> paused(Handle automatic_updates) = 0;
  // IUnknown::Release.
  virtual OsResult<void> release(Handle automatic_updates) = 0;
};

}  // namespace platform
