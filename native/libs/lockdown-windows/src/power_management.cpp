/*
 * Keeps Windows power requests and reads, disables and restores the lid, power button and sleep
 * button actions of the active power scheme. A power request is created first and set afterwards,
 * and its is_set_ flag makes sure that a set request is cleared before its handle goes away.
 * Button actions travel as one PowerButtonActions value: disabling returns the previous values,
 * which the caller keeps and later hands to restore_button_actions. Operating system errors are
 * turned into WindowsError text on the way out, so decisions that depend on an error code are
 * taken before that conversion.
 */
#include "lockdown_windows/power_management.hpp"

#include <tuple>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/backends.hpp"

namespace lockdown_windows::power_management {

namespace {

constexpr const char* kPowerManagementTarget = "lockdown_windows::power_management";
constexpr platform::Handle kNoRootKey{};

// Only the display text of the error survives here, so a caller that needs the code must test it
// first, as write_index does.
std::unexpected<WindowsError> power_error(const platform::OsError& error) {
  return std::unexpected(WindowsError::PowerManagementError(platform::display(error)));
}

// Writes one index (AC or DC) with the policy rule.
WindowsResult<void> write_index(platform::OsResult<void> written, const Guid& setting, std::uint32_t value) {
  // The system call has already run by the time its result arrives here; this function only sorts
  // the outcome.
  if (written) return {};
  // A policy refusal counts as success, so a managed machine does not make the whole operation
  // fail. Success therefore does not prove that the value was stored; only the warning in the log
  // shows that it was not.
  if (written.error().is_win32(platform::kErrorAccessDisabledByPolicy)) {
    HV_WARN(kPowerManagementTarget, "system policy prevents us from changing power settings",
            {"err", platform::display(written.error())}, {"setting", platform::guid_text(setting)}, {"value", value});
    return {};
  }
  HV_ERROR(kPowerManagementTarget, "failed to write value index", {"err", platform::display(written.error())},
           {"setting", platform::guid_text(setting)});
  return power_error(written.error());
}

WindowsResult<std::uint32_t> read_index(platform::OsResult<platform::Dword> read, const Guid& setting) {
  if (read) return *read;
  HV_ERROR(kPowerManagementTarget, "failed to read value index", {"err", platform::display(read.error())},
           {"setting", platform::guid_text(setting)});
  return power_error(read.error());
}

// Takes the scheme as a parameter so that a caller can read and then write the same one, even if
// the active scheme changes in between. One unreadable setting fails the whole read, so a partly
// filled result is never returned.
WindowsResult<PowerButtonActions> read_actions_of(const Guid& scheme) {
  auto lid = read_power_value_index(scheme, kLidSwitchAction);
  if (!lid) return std::unexpected(lid.error());
  auto power = read_power_value_index(scheme, kPowerButtonAction);
  if (!power) return std::unexpected(power.error());
  auto sleep = read_power_value_index(scheme, kSleepButtonAction);
  if (!sleep) return std::unexpected(sleep.error());
  // The initialiser is positional: AC comes before DC in each pair, in the order lid, power
  // button, sleep button. Reordering the fields of the struct would silently swap settings.
  return PowerButtonActions{lid->first, lid->second, power->first, power->second, sleep->first, sleep->second};
}

}  // namespace

PowerRequest::~PowerRequest() { release(); }

PowerRequest& PowerRequest::operator=(PowerRequest&& other) noexcept {
  if (this != &other) {
    // The old request must be cleared while handle_ and kind_ still describe it, because
    // clear_power_request uses both. After the next two assignments it could no longer be reached.
    release();
    handle_ = std::move(other.handle_);
    kind_ = other.kind_;
    // The source gives up its set flag, so its destructor does not clear a request that now
    // belongs to this object.
    is_set_ = std::exchange(other.is_set_, false);
  }
  return *this;
}

// Clears the request when set; closing the handle (its owner) follows.
void PowerRequest::release() {
  // Covers requests that were never set, were already cleared or were moved from. A failed clear
  // is only logged, since the destructor and the move assignment have no way to return an error.
  if (!is_set_) return;
  if (auto cleared = clear_power_request(*this); !cleared)
    HV_ERROR(kPowerManagementTarget, "failed to clear power request", {"err", display(cleared.error())},
             {"self", debug_text(*this)});
}

std::string debug_text(const PowerRequest& request) {
  return fmt::format("PowerRequest {{ handle: 0x{:x}, kind: {}, is_set: {} }}", request.handle().value, request.kind(),
                     request.is_set());
}

std::string debug_text(const PowerButtonActions& a) {
  return fmt::format(
      "PowerButtonActions {{ lid_ac: {}, lid_dc: {}, power_button_ac: {}, power_button_dc: {}, sleep_button_ac: {}, "
      "sleep_button_dc: {} }}",
      a.lid_ac, a.lid_dc, a.power_button_ac, a.power_button_dc, a.sleep_button_ac, a.sleep_button_dc);
}

// Creating the request does not yet keep anything awake; set_power_request activates it for the
// given kind.
WindowsResult<PowerRequest> create_power_request(std::uint32_t kind, const char16_t* reason) {
  platform::ReasonContext context{platform::kPowerRequestContextVersion, platform::kPowerRequestContextSimpleString,
                                  reason};
  auto handle = platform::power()->power_create_request(context);
  if (!handle) return power_error(handle.error());
  // The call can report success and still yield an unusable handle, so this is checked before
  // OwnedHandle takes ownership.
  if (platform::is_no_handle(*handle))
    return std::unexpected(WindowsError::PowerManagementError("the power request handle is invalid"));
  return PowerRequest(process::handle::OwnedHandle(*handle), kind);
}

WindowsResult<void> set_power_request(PowerRequest& request) {
  // Windows counts set calls per request, so a second one would need a second clear. Returning
  // early keeps one set matched by one clear.
  if (request.is_set_) {
    HV_WARN(kPowerManagementTarget, "attempting to set power request that's already been set",
            {"self", debug_text(request)});
    return {};
  }
  auto set = platform::power()->power_set_request(request.handle(), request.kind());
  if (!set) return power_error(set.error());
  // Changed only after the system accepted the request, so a failed set leaves nothing for release
  // to clear.
  request.is_set_ = true;
  return {};
}

WindowsResult<void> clear_power_request(PowerRequest& request) {
  if (!request.is_set_) return {};
  auto cleared = platform::power()->power_clear_request(request.handle(), request.kind());
  // The flag stays true on failure, so a later call or the destructor tries the clear again.
  if (!cleared) return power_error(cleared.error());
  request.is_set_ = false;
  return {};
}

WindowsResult<Guid> get_active_power_scheme() {
  auto scheme = platform::power()->power_get_active_scheme(kNoRootKey);
  if (scheme) return *scheme;
  HV_ERROR(kPowerManagementTarget, "failed to get active power scheme", {"err", platform::display(scheme.error())});
  return power_error(scheme.error());
}

// Returns the pair as AC first, DC second. Both must be readable; if the AC read fails, the DC
// value is not queried.
WindowsResult<std::pair<std::uint32_t, std::uint32_t>> read_power_value_index(const Guid& scheme, const Guid& setting) {
  auto power = platform::power();
  auto ac = read_index(power->power_read_ac_value_index(kNoRootKey, scheme, kSystemButtonSubgroup, setting), setting);
  if (!ac) return std::unexpected(ac.error());
  auto dc = read_index(power->power_read_dc_value_index(kNoRootKey, scheme, kSystemButtonSubgroup, setting), setting);
  if (!dc) return std::unexpected(dc.error());
  return std::pair{*ac, *dc};
}

WindowsResult<void> write_power_value_index(std::uint32_t ac, std::uint32_t dc, const Guid& scheme,
                                            const Guid& setting) {
  auto power = platform::power();
  auto wrote_ac = write_index(power->power_write_ac_value_index(kNoRootKey, scheme, kSystemButtonSubgroup, setting, ac),
                              setting, ac);
  // A real AC failure stops here with DC untouched, while a policy refusal has already become
  // success and lets the DC write go ahead.
  if (!wrote_ac) return wrote_ac;
  return write_index(power->power_write_dc_value_index(kNoRootKey, scheme, kSystemButtonSubgroup, setting, dc), setting,
                     dc);
}

// Stops at the first failing pair and does not undo the pairs already written;
// disable_button_actions does that for its own call.
WindowsResult<void> apply_button_actions(const PowerButtonActions& a, const Guid& scheme) {
  if (auto r = write_power_value_index(a.lid_ac, a.lid_dc, scheme, kLidSwitchAction); !r) return r;
  if (auto r = write_power_value_index(a.power_button_ac, a.power_button_dc, scheme, kPowerButtonAction); !r) return r;
  if (auto r = write_power_value_index(a.sleep_button_ac, a.sleep_button_dc, scheme, kSleepButtonAction); !r) return r;
  // Written indices do not take effect on the running system until the scheme is made active
  // again, even when it is already the active one.
  auto applied = platform::power()->power_set_active_scheme(kNoRootKey, scheme);
  if (applied) return {};
  HV_ERROR(kPowerManagementTarget, "failed to set active power config", {"err", platform::display(applied.error())});
  return power_error(applied.error());
}

// Writes `before` back after a disable failed part-way; each pair is tried
// even when an earlier one fails, and failures are logged.
void restore_after_failed_disable(const PowerButtonActions& before, const Guid& scheme) {
  // The tuples hold references to the setting GUIDs, so these must outlive the loop; the namespace
  // constants do.
  const std::tuple<std::uint32_t, std::uint32_t, const Guid&> pairs[] = {
      {before.lid_ac, before.lid_dc, kLidSwitchAction},
      {before.power_button_ac, before.power_button_dc, kPowerButtonAction},
      {before.sleep_button_ac, before.sleep_button_dc, kSleepButtonAction},
  };
  for (const auto& [ac, dc, setting] : pairs) {
    auto restored = write_power_value_index(ac, dc, scheme, setting);
    if (!restored)
      HV_ERROR(kPowerManagementTarget, "failed to restore power button action", {"err", display(restored.error())},
               {"setting", platform::guid_text(setting)});
  }
}

WindowsResult<PowerButtonActions> read_button_actions() {
  auto scheme = get_active_power_scheme();
  if (!scheme) return std::unexpected(scheme.error());
  return read_actions_of(*scheme);
}

// Returns the values from before the change. If the lid read 1 on AC and 2 on DC, the result
// carries lid_ac 1 and lid_dc 2, and passing it to restore_button_actions writes those numbers
// back.
WindowsResult<PowerButtonActions> disable_button_actions() {
  auto scheme = get_active_power_scheme();
  if (!scheme) return std::unexpected(scheme.error());
  // The old values must be read before the first write. If they cannot be, nothing is changed,
  // because there would be nothing to restore.
  auto before = read_actions_of(*scheme);
  if (!before) return before;
  if (auto applied = apply_button_actions(PowerButtonActions{}, *scheme); !applied) {
    // The caller gets an error instead of the old values, so this is the last point where they can
    // be put back. The original error is returned whether or not the restore succeeds.
    restore_after_failed_disable(*before, *scheme);
    return std::unexpected(applied.error());
  }
  return before;
}

// The actions carry no scheme, so they are written to whichever scheme is active at the time of
// this call.
WindowsResult<void> restore_button_actions(const PowerButtonActions& actions) {
  auto scheme = get_active_power_scheme();
  if (!scheme) return std::unexpected(scheme.error());
  return apply_button_actions(actions, *scheme);
}

}  // namespace lockdown_windows::power_management
