/*
 * Builds the battery list from a sysfs folder: picks the supplies of type Battery, sorts their
 * paths for a stable order and reads each on its own. A battery without usable figures stays in
 * the list as an error, so the others keep their places. A folder that cannot be opened gives an
 * empty list.
 */
#include "linux/host_battery.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>

namespace platform::linux_host {

namespace {

// Takes the whole first line, so a status of two words such as "Not charging" stays together.
std::optional<std::string> read_word(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string word;
  if (!std::getline(in, word)) return std::nullopt;
  return word;
}

std::optional<double> read_number(const std::filesystem::path& file) {
  auto word = read_word(file);
  if (!word) return std::nullopt;
  // stod throws on text that is no number or is out of range; both become "no value".
  try {
    return std::stod(*word);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

OsResult<BatteryInfo> read_battery(const std::filesystem::path& dir) {
  auto now = read_number(dir / "energy_now");
  auto full = read_number(dir / "energy_full");
  // Both figures are replaced together, so an energy value is never paired with a charge value,
  // whose unit differs.
  if (!now || !full) {
    now = read_number(dir / "charge_now");
    full = read_number(dir / "charge_full");
  }
  if (!now || !full) return os_fail(kErrorNotReady);
  // The files count in millionths: 45,000,000 µWh becomes 45.0 Wh. A status not matched below
  // stays Unknown.
  BatteryInfo info{*now / 1e6, *full / 1e6, BatteryState::Unknown};
  auto status = read_word(dir / "status").value_or("Unknown");
  if (status == "Charging") info.state = BatteryState::Charging;
  else if (status == "Discharging" || status == "Not charging") info.state = BatteryState::Discharging;
  else if (status == "Full") info.state = BatteryState::Full;
  else if (status == "Empty") info.state = BatteryState::Empty;
  return info;
}

}  // namespace

std::vector<OsResult<BatteryInfo>> host_batteries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (read_word(it->path() / "type") == "Battery") dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  std::vector<OsResult<BatteryInfo>> out;
  out.reserve(dirs.size());
  for (const auto& d : dirs) out.push_back(read_battery(d));
  return out;
}

}  // namespace platform::linux_host
