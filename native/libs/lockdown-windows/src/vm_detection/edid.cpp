/*
 * Walks the monitors that are present and scores each one's EDID for marks of a virtual display.
 * judge_monitor() fetches the data for one index and turns the outcome into a Step, while
 * edid_score() counts marks on the bytes alone. A monitor whose EDID cannot be read or lacks the
 * header is skipped, but the end of the list or an error in opening a device ends the walk with
 * false. The device list stays open for the whole walk and is released after it.
 */
#include <array>

#include "lockdown_windows/util.hpp"
#include "lockdown_windows/vm_detection/firmware.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"

namespace lockdown_windows::vm_detection {

namespace {

constexpr const char* kEdidTarget = "lockdown_windows::vm_detection::generic::edid";
constexpr std::array<std::uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// Offsets of the four 18-byte descriptors in the 128-byte base block. The last one ends at 126, so
// the size check in name_missing() covers the reads.
constexpr std::size_t kDescriptorSlots[] = {54, 72, 90, 108};

bool name_missing(std::span<const std::uint8_t> e) {
  if (e.size() < 128) return true;
  for (auto at : kDescriptorSlots) {
    // A timing descriptor starts with a nonzero pixel clock, so leading zeros mark a slot with
    // other display data, whose type is in the fourth byte.
    bool display_descriptor = e[at] == 0 && e[at + 1] == 0 && e[at + 2] == 0;
    if (display_descriptor) return e[at + 3] != 0xFC && e[at + 3] != 0xFF;
  }
  return true;
}

// Whether the monitor's friendly name, else its description, can be read.
bool device_name_readable(platform::Handle list, platform::Dword index) {
  auto devices = platform::display_devices();
  for (auto property : {platform::kSpdrpFriendlyName, platform::kSpdrpDeviceDesc}) {
    auto read = util::call_with_win32_buffer([&](std::byte* data, std::uint32_t* size) {
      return devices->get_device_registry_property(list, index, property, data, size);
    });
    if (read) return true;
    HV_ERROR(kEdidTarget, "failed to get device registry property", {"err", platform::display(read.error())});
  }
  return false;
}

// Stop ends the walk without a finding and Virtual ends it with one; only Next goes on to the
// following index.
enum class Step { Next, Stop, Virtual };

// One monitor of the walk.
Step judge_monitor(platform::Handle list, platform::Dword index) {
  auto devices = platform::display_devices();
  if (auto info = devices->enum_device_info(list, index); !info) {
    // Running past the last index is the normal end of the walk, so that code is not logged.
    if (!info.error().is_win32(platform::kErrorNoMoreItems))
      HV_ERROR(kEdidTarget, "failed to get monitor info", {"err", platform::display(info.error())});
    return Step::Stop;
  }
  auto key = devices->open_device_key(list, index);
  if (!key) {
    HV_ERROR(kEdidTarget, "failed to get device key", {"err", platform::display(key.error())});
    return Step::Stop;
  }
  if (platform::is_no_handle(*key)) {
    HV_ERROR(kEdidTarget, "failed to get device key: key invalid");
    return Step::Next;
  }
  auto edid = util::call_with_win32_buffer(
      [&](std::byte* data, std::uint32_t* size) { return devices->query_device_key_value(*key, "EDID", data, size); });
  // Closed before the result is looked at, so a failed read releases the key too. The bytes are
  // already in a buffer of their own.
  util::log_winapi_error_in_drop(devices->close_device_key(*key));
  if (!edid) {
    HV_ERROR(kEdidTarget, "failed to fetch EDID", {"err", platform::display(edid.error())});
    return Step::Next;
  }
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(edid->data()), edid->len());
  auto score = edid_score(bytes, device_name_readable(list, index));
  if (!score) {
    HV_WARN(kEdidTarget, "EDID header doesn't match");
    return Step::Next;
  }
  // Each of the five marks adds at most one point, so it takes three of them to call a monitor
  // virtual.
  return *score > 2 ? Step::Virtual : Step::Next;
}

}  // namespace

std::optional<int> edid_score(std::span<const std::uint8_t> e, bool device_name_readable) {
  // Shorter than the fields scored below: treated like a header mismatch.
  if (e.size() < 16 || !std::equal(kHeader.begin(), kHeader.end(), e.begin())) return std::nullopt;
  int score = 0;
  if (e.size() < 128) {
    ++score;
  } else {
    // The checksum byte is part of the block and is chosen so that all 128 bytes add up to a
    // multiple of 256.
    unsigned sum = 0;
    for (std::size_t i = 0; i < 128; ++i) sum += e[i];
    if (sum % 256 != 0) ++score;
  }
  // The maker id packs three 5-bit letters, high byte first, with 1 for A and 26 for Z: bytes 0x04
  // 0x43 give 1, 2, 3, or "ABC". Several bad letters still count once.
  unsigned id = (static_cast<unsigned>(e[8]) << 8) | e[9];
  for (unsigned letter : {(id >> 10) & 31u, (id >> 5) & 31u, id & 31u})
    if (letter < 1 || letter > 26) {
      ++score;
      break;
    }
  unsigned product = e[10] | (static_cast<unsigned>(e[11]) << 8);
  std::uint32_t serial = e[12] | (static_cast<std::uint32_t>(e[13]) << 8) | (static_cast<std::uint32_t>(e[14]) << 16) |
                         (static_cast<std::uint32_t>(e[15]) << 24);
  // This test and the next read the score so far, so the order of the checks is part of the rule.
  // With sound letters, a nonzero product, serial 0, no name in the EDID and a readable device
  // name, a good checksum scores 0 and a bad one scores 3.
  if ((product == 0 && serial == 0) || ((product == 0 || serial == 0) && score > 0)) ++score;
  if (name_missing(e) && score > 0) ++score;
  if (!device_name_readable) ++score;
  return score;
}

bool check_edid() {
  auto devices = platform::display_devices();
  auto list = devices->get_monitor_devices(platform::kDigcfPresent);
  if (!list || platform::is_no_handle(*list)) {
    if (!list) HV_ERROR(kEdidTarget, "failed to setup device query", {"err", platform::display(list.error())});
    else HV_ERROR(kEdidTarget, "failed to setup device query: invalid handle returned");
    HV_ERROR(kEdidTarget, "failed to setup monitor query");
    return false;
  }
  bool found = false;
  for (platform::Dword index = 0;; ++index) {
    auto step = judge_monitor(*list, index);
    if (step == Step::Next) continue;
    found = step == Step::Virtual;
    break;
  }
  // A failed release is only logged; the answer already found stands.
  if (auto destroyed = devices->destroy_device_info_list(*list); !destroyed)
    HV_ERROR(kEdidTarget, "failed to clean up device info list", {"err", platform::display(destroyed.error())});
  return found;
}

}  // namespace lockdown_windows::vm_detection
