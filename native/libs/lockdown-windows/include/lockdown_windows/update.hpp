// Pausing and resuming the automatic updates of the Windows Update Agent
// (IAutomaticUpdates). Called on a thread with COM initialised (a COM worker
// task); each call makes its own object and releases it.
#pragma once

#include "base/report.hpp"
#include "lockdown_windows/com.hpp"
#include "lockdown_windows/error.hpp"
#include "platform/windows_update.hpp"

namespace lockdown_windows::update {

using AutomaticUpdates = com::ComObject<platform::WindowsUpdate>;

// UpdateOperationFailed "Failed to create AutomaticUpdates instance: {}".
base::Result<AutomaticUpdates, WindowsError> automatic_updates();
// The creation's error, or "Failed to pause updates: {}".
base::Result<void, WindowsError> pause_updates();
// The creation's error, or "Failed to resume updates: {}".
base::Result<void, WindowsError> resume_updates();
// Whether automatic updates are paused now (what an undo must restore): the
// creation's error, or "Failed to read the update pause state: {}".
base::Result<bool, WindowsError> updates_paused();

}  // namespace lockdown_windows::update
