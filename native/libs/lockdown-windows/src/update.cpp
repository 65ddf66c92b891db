/*
 * Pauses and resumes Windows automatic updates and reads their pause state through the platform
 * backend. Each public call builds a fresh AutomaticUpdates object, runs one backend operation on
 * it and drops it on return, so no state is kept between calls. Backend errors come back as a
 * WindowsError whose text puts the failed step before the system's message.
 */
#include "lockdown_windows/update.hpp"

#include <fmt/format.h>

#include "platform/backends.hpp"

namespace lockdown_windows::update {

namespace {

// Leave loc out when calling: its default is evaluated at the call site, so the report points at
// the step that failed and not at this helper.
std::unexpected<base::Report<WindowsError>> failed(std::string_view what, const platform::OsError& error,
                                                   std::source_location loc = std::source_location::current()) {
  return base::fail(WindowsError::UpdateOperationFailed(fmt::format("{}: {}", what, platform::display(error))), loc);
}

}  // namespace

base::Result<AutomaticUpdates, WindowsError> automatic_updates() {
  auto api = platform::windows_update();
  auto created = com::interface_of(api->create_automatic_updates());
  if (!created) return failed("Failed to create AutomaticUpdates instance", created.error());
  // The backend moves into the returned object, so the callers reach the interface through the
  // same backend that created it.
  return AutomaticUpdates(std::move(api), *created);
}

base::Result<void, WindowsError> pause_updates() {
  auto updates = HV_TRY(automatic_updates());
  if (auto paused = updates.api()->pause(updates.get()); !paused)
    return failed("Failed to pause updates", paused.error());
  return {};
}

base::Result<void, WindowsError> resume_updates() {
  auto updates = HV_TRY(automatic_updates());
  if (auto resumed = updates.api()->resume(updates.get()); !resumed)
    return failed("Failed to resume updates", resumed.error());
  return {};
}

base::Result<bool, WindowsError> updates_paused() {
  auto updates = HV_TRY(automatic_updates());
  auto paused = updates.api()->paused(updates.get());
  if (!paused) return failed("Failed to read the update pause state", paused.error());
  return *paused;
}

}  // namespace lockdown_windows::update
