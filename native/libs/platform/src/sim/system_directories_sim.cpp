// The system's folders on the simulated machine: C:\Windows and its
// System32, below the machine's folder (drive_c/Windows).
#include <string_view>

#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kSystemDirectoriesFacility = "system";

OsResult<Dword> copy_out(std::u16string_view path, char16_t* buffer, Dword size) {
  if (!buffer || path.size() + 1 > size) return static_cast<Dword>(path.size() + 1);
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = u'\0';
  return static_cast<Dword>(path.size());
}

class SimSystemDirectories final : public SystemDirectories {
 public:
  explicit SimSystemDirectories(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<Dword> get_windows_directory(char16_t* buffer, Dword size) override {
    return machine_->impl().call<Dword>(kSystemDirectoriesFacility, "GetWindowsDirectoryW", "", "",
                                        [&](Db&) { return copy_out(u"C:\\Windows", buffer, size); });
  }

  OsResult<Dword> get_system_directory(char16_t* buffer, Dword size) override {
    return machine_->impl().call<Dword>(kSystemDirectoriesFacility, "GetSystemDirectoryW", "", "",
                                        [&](Db&) { return copy_out(u"C:\\Windows\\System32", buffer, size); });
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

std::shared_ptr<SystemDirectories> make_sim_system_directories(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimSystemDirectories>(std::move(machine));
}

}  // namespace platform::sim
