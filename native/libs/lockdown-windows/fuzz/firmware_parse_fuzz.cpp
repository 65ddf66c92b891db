// The EDID score, the directory-entry name and the firmware variable name
// list on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lockdown_windows/vm_detection/firmware.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)lockdown_windows::vm_detection::edid_score(bytes, size % 2 == 0);
  std::span<const std::byte> buffer(reinterpret_cast<const std::byte*>(data), size);
  (void)lockdown_windows::vm_detection::directory_entry_name(buffer, reinterpret_cast<std::uint64_t>(data));
  (void)lockdown_windows::vm_detection::parse_variable_names(buffer);
  return 0;
}
