// The kernel handle facility on the simulated machine.
#include <string>

#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/power_tables.hpp"

namespace platform::sim {

namespace {

class SimHandles final : public Handles {
 public:
  explicit SimHandles(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<void> close_handle(Handle handle) override {
    auto& m = machine_->impl();
    return m.call<void>("handles", "CloseHandle", "handle " + std::to_string(handle.value), "",
                        [&](Db& db) -> OsResult<void> {
                          if (handle == kInvalidHandle) return {};  // the current-process pseudo-handle
      // Registry keys are not kernel handles.
                          if (m.handles.get<KeyObject>(handle.value)) return os_fail(kErrorInvalidHandle);
      // Closing a power request ends what it still holds.
                          if (auto request = m.handles.get<PowerRequestObject>(handle.value))
                            end_power_request(db, request->request);
                          if (!m.handles.remove_any(handle.value)) return os_fail(kErrorInvalidHandle);
                          return {};
                        });
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

std::shared_ptr<Handles> make_sim_handles(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimHandles>(std::move(machine));
}

}  // namespace platform::sim
