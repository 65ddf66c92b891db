// The battery-information reader as a battery library gives it: a manager
// through which the machine's batteries are enumerated, and for each battery
// its energies and state. Not single Windows calls (the library walks the
// battery devices and asks each for its information and status).
#pragma once

#include <algorithm>
#include <vector>

#include "platform/os_error.hpp"

namespace platform {

enum class BatteryState { Unknown, Charging, Discharging, Empty, Full };

struct BatteryInfo {
  double energy = 0;       // stored now, in watt-hours
  double energy_full = 0;  // stored when fully charged
  BatteryState state = BatteryState::Unknown;

  // energy / energy_full limited to 0..1 (a full energy of zero gives 1 with
  // energy stored and not-a-number without).
  double state_of_charge() const {
    double ratio = energy / energy_full;
    return ratio != ratio ? ratio : std::clamp(ratio, 0.0, 1.0);
  }
};

class Batteries {
 public:
  virtual ~Batteries() = default;
  // Creates the library's manager; fails when the battery devices cannot be
  // reached at all.
  virtual OsResult<void> create_manager() = 0;
  // Every battery in the system's order; an entry is an error when that
  // battery cannot be read.
  virtual OsResult<std::vector<OsResult<BatteryInfo>>> batteries() = 0;
};

}  // namespace platform
