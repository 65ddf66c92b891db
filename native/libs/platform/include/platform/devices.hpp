// The device facilities (removable disks, batteries, keyboard layouts) as a
// backend set of their own beside `Backends`: `platform::disks()`,
// `platform::batteries()`, `platform::keyboard_layouts()`.
//
// The default set is the simulated machine of the current machine folder
// ($HV_MACHINE_DIR when set, which TestMachine exports), opened on first use
// and again when that folder changes. Tests install their own with
// ScopedDeviceBackends.
#pragma once

#include <memory>

#include "platform/battery.hpp"
#include "platform/disks.hpp"
#include "platform/keyboard_layouts.hpp"

namespace platform {

struct DeviceBackends {
  std::shared_ptr<Disks> disks;
  std::shared_ptr<Batteries> batteries;
  std::shared_ptr<KeyboardLayouts> keyboard_layouts;
};

// The platform's default set for the current machine folder.
std::shared_ptr<const DeviceBackends> make_default_device_backends();

std::shared_ptr<const DeviceBackends> device_backends();

class ScopedDeviceBackends {
 public:
  explicit ScopedDeviceBackends(DeviceBackends set);
  ~ScopedDeviceBackends();
  ScopedDeviceBackends(const ScopedDeviceBackends&) = delete;
  ScopedDeviceBackends& operator=(const ScopedDeviceBackends&) = delete;

 private:
  std::shared_ptr<const DeviceBackends> previous_;
};

inline std::shared_ptr<Disks> disks() { return device_backends()->disks; }
inline std::shared_ptr<Batteries> batteries() { return device_backends()->batteries; }
inline std::shared_ptr<KeyboardLayouts> keyboard_layouts() { return device_backends()->keyboard_layouts; }

}  // namespace platform
