// The computer's name on the simulated machine: the registry value
// HKLM\SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName\ComputerName,
// as Windows keeps it, so `reg set` renames the machine.
#include <algorithm>
#include <vector>

#include "platform/reg_data.hpp"
#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/registry_store.hpp"

namespace platform::sim {

namespace {

// Gives no name when the key or value is missing or the value is not a string type. Trailing null
// characters are dropped, because registry strings may be stored with their terminator and the
// caller counts characters without it.
std::optional<std::u16string> stored_name(Db& db) {
  static const std::vector<std::string> kKey = {
      std::string(reg::kMachineHive), "SYSTEM", "CurrentControlSet", "Control", "ComputerName", "ComputerName"};
  auto key = reg::find(db, kKey);
  if (!key) return std::nullopt;
  auto value = reg::value(db, *key, "ComputerName");
  if (!value || (value->type != kRegSz && value->type != kRegExpandSz)) return std::nullopt;
  auto name = utf16_from_bytes(value->data);
  while (!name.empty() && name.back() == u'\0') name.pop_back();
  return name;
}

class SimComputerName final : public ComputerName {
 public:
  explicit SimComputerName(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  // size is the buffer's capacity in characters on entry. On success it becomes the length without
  // the terminator, and on overflow the capacity needed with it. For a name of 4 characters, a
  // size of 4 fails and is set to 5, and a size of 5 succeeds and is set to 4.
  OsResult<void> get_computer_name(char16_t* buffer, Dword& size) override {
    return machine_->impl().call<void>("system", "GetComputerNameW", "", "", [&](Db& db) -> OsResult<void> {
      auto name = stored_name(db);
      if (!name) return os_fail(kErrorFileNotFound);
      // A null buffer takes the same path, so a caller can ask for the needed size first.
      if (!buffer || name->size() + 1 > size) {
        size = static_cast<Dword>(name->size() + 1);
        return os_fail(kErrorBufferOverflow);
      }
      std::copy(name->begin(), name->end(), buffer);
      buffer[name->size()] = u'\0';
      size = static_cast<Dword>(name->size());
      return {};
    });
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

std::shared_ptr<ComputerName> make_sim_computer_name(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimComputerName>(std::move(machine));
}

}  // namespace platform::sim
