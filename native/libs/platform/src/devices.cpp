/*
 * Hands out the installed set of device backends, or asks for a default set on every call while
 * none is installed.
 */
#include "platform/devices.hpp"

#include <mutex>

namespace platform {

namespace {

std::mutex& devices_set_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const DeviceBackends>& installed() {
  static std::shared_ptr<const DeviceBackends> set;
  return set;
}

}  // namespace

std::shared_ptr<const DeviceBackends> device_backends() {
  {
    std::lock_guard lock(devices_set_mutex());
    if (installed()) return installed();
  }
  // Runs after the lock is released, so making the defaults may itself call device_backends()
  // without a deadlock.
  return make_default_device_backends();
}

ScopedDeviceBackends::ScopedDeviceBackends(DeviceBackends set) {
  auto made = std::make_shared<const DeviceBackends>(std::move(set));
  std::lock_guard lock(devices_set_mutex());
  previous_ = std::move(installed());
  installed() = std::move(made);
}

ScopedDeviceBackends::~ScopedDeviceBackends() {
  std::lock_guard lock(devices_set_mutex());
  installed() = std::move(previous_);
}

}  // namespace platform
