// Power requests (keeping the system or the display awake) and the power
// buttons' actions of the active power scheme. Power notifications are in
// power_events.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "lockdown_windows/error.hpp"
#include "lockdown_windows/process/handle.hpp"
#include "platform/guid.hpp"
#include "platform/power.hpp"

namespace lockdown_windows::power_management {

using platform::Guid;

inline constexpr Guid kSystemButtonSubgroup = platform::guid("4f971e89-eebd-4455-a8de-9e59040e7347");
inline constexpr Guid kLidSwitchAction = platform::guid("5ca83367-6e45-459f-a27b-476b1d01c936");
inline constexpr Guid kPowerButtonAction = platform::guid("7648efa3-dd9c-4e3e-b566-50f929386280");
inline constexpr Guid kSleepButtonAction = platform::guid("96996bc0-ad50-47ec-923b-6f41874dd9eb");

// A power request of one type (0 display, 1 system). Move-only; destroying
// it clears it when set and closes its handle.
class PowerRequest {
 public:
  PowerRequest(process::handle::OwnedHandle handle, std::uint32_t kind) : handle_(std::move(handle)), kind_(kind) {}
  PowerRequest(PowerRequest&& other) noexcept
      : handle_(std::move(other.handle_)), kind_(other.kind_), is_set_(std::exchange(other.is_set_, false)) {}
  PowerRequest& operator=(PowerRequest&& other) noexcept;
  PowerRequest(const PowerRequest&) = delete;
  PowerRequest& operator=(const PowerRequest&) = delete;
  ~PowerRequest();

  platform::Handle handle() const { return handle_.get(); }
  std::uint32_t kind() const { return kind_; }
  bool is_set() const { return is_set_; }

 private:
  friend WindowsResult<void> set_power_request(PowerRequest& request);
  friend WindowsResult<void> clear_power_request(PowerRequest& request);
  void release();

  process::handle::OwnedHandle handle_;
  std::uint32_t kind_;
  bool is_set_ = false;
};

// PowerRequest { handle: 0x104, kind: 1, is_set: false }
std::string debug_text(const PowerRequest& request);

// `reason` is NUL-terminated and lives as long as the program.
WindowsResult<PowerRequest> create_power_request(std::uint32_t kind, const char16_t* reason);
// Setting a set request only warns; clearing an unset one does nothing.
WindowsResult<void> set_power_request(PowerRequest& request);
WindowsResult<void> clear_power_request(PowerRequest& request);

// The six action indexes (0: take no action), AC then DC for the lid, the
// power button and the sleep button.
struct PowerButtonActions {
  std::uint32_t lid_ac = 0;
  std::uint32_t lid_dc = 0;
  std::uint32_t power_button_ac = 0;
  std::uint32_t power_button_dc = 0;
  std::uint32_t sleep_button_ac = 0;
  std::uint32_t sleep_button_dc = 0;
  friend bool operator==(const PowerButtonActions&, const PowerButtonActions&) = default;
};
std::string debug_text(const PowerButtonActions& actions);

WindowsResult<Guid> get_active_power_scheme();
// The AC and DC index of a setting of the button subgroup.
WindowsResult<std::pair<std::uint32_t, std::uint32_t>> read_power_value_index(const Guid& scheme, const Guid& setting);
// A write refused by policy (ERROR_ACCESS_DISABLED_BY_POLICY) is logged and
// counts as written.
WindowsResult<void> write_power_value_index(std::uint32_t ac, std::uint32_t dc, const Guid& scheme,
                                            const Guid& setting);
WindowsResult<void> apply_button_actions(const PowerButtonActions& actions, const Guid& scheme);

WindowsResult<PowerButtonActions> read_button_actions();
// Sets all six to 0 and returns the actions in force before.
WindowsResult<PowerButtonActions> disable_button_actions();
WindowsResult<void> restore_button_actions(const PowerButtonActions& actions);

}  // namespace lockdown_windows::power_management
