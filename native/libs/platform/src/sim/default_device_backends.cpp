// On this machine the device facilities are those of the simulated machine
// in the current machine folder; the opening is kept until the folder
// changes (a test's machine replaces the last one).
#include <mutex>

#include "platform/devices.hpp"
#include "platform/sim/machine.hpp"
#include "sim/facilities.hpp"

namespace platform {

std::shared_ptr<const DeviceBackends> make_default_device_backends() {
  static std::mutex mutex;
  static std::filesystem::path opened_dir;
  static std::shared_ptr<const DeviceBackends> opened;
  auto dir = sim::machine_dir();
  std::lock_guard lock(mutex);
  if (!opened || dir != opened_dir) {
    auto machine = sim::Machine::open(dir);
    opened = std::make_shared<const DeviceBackends>(sim::make_sim_device_backends(machine));
    opened_dir = dir;
  }
  return opened;
}

}  // namespace platform
