/*
 * Reports whether the object manager's \Device directory holds an entry named VmGenerationCounter
 * or VmGid. check_kernel_objects() queries one entry at a time, and directory_entry_name()
 * extracts the name from each returned buffer, through the record's pointer if that is usable and
 * else from the first text behind the record. A failed query or an unreadable name ends the walk
 * with false. Once opened, the directory handle is closed whatever the loop found.
 */
#include <cstring>

#include "lockdown_windows/util.hpp"
#include "lockdown_windows/vm_detection/firmware.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::vm_detection {

namespace {

constexpr const char* kKernelObjectsTarget = "lockdown_windows::vm_detection::generic::kernel_objects";
constexpr std::u16string_view kDirectory = u"\\Device";
constexpr std::size_t kRecord = platform::kObjectDirectoryInformationSize;

// Stops at the first zero unit and drops an odd last byte. Joining the bytes by hand, low one
// first, avoids reading char16_t from an address that may be misaligned.
std::u16string units(std::span<const std::byte> bytes) {
  std::u16string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto unit =
        static_cast<char16_t>(std::to_integer<unsigned>(bytes[i]) | (std::to_integer<unsigned>(bytes[i + 1]) << 8));
    if (unit == 0) break;
    out += unit;
  }
  return out;
}

// The first non-empty run of UTF-16 units after the record that ends in a NUL.
std::optional<std::u16string> first_string_after_record(std::span<const std::byte> buffer) {
  // Starts behind the record so that its own fields are not taken for text. unit_at() reads two
  // bytes, so i + 1 must be checked against the size before each call.
  std::size_t i = kRecord;
  auto unit_at = [&](std::size_t at) {
    return std::to_integer<unsigned>(buffer[at]) | (std::to_integer<unsigned>(buffer[at + 1]) << 8);
  };
  while (i + 1 < buffer.size() && unit_at(i) == 0) i += 2;
  std::size_t start = i;
  while (i + 1 < buffer.size() && unit_at(i) != 0) i += 2;
  if (i + 1 >= buffer.size() || i == start) return std::nullopt;
  return units(buffer.subspan(start, i - start));
}

}  // namespace

// The record holds an absolute pointer, so address must be where the buffer lay when the query
// filled it. With address 0x1000, a pointer of 0x1040 means a name at offset 0x40.
std::optional<std::u16string> directory_entry_name(std::span<const std::byte> buffer, std::uint64_t address) {
  if (buffer.size() < kRecord) return std::nullopt;
  std::uint16_t length = 0;
  std::uint64_t pointer = 0;
  std::memcpy(&length, buffer.data(), 2);
  std::memcpy(&pointer, buffer.data() + 8, 8);
  // The order keeps the arithmetic from wrapping: pointer - address is taken only once pointer is
  // known to be large enough, and length is compared with the room left, not added to the pointer.
  bool inside = pointer >= address + kRecord && pointer - address <= buffer.size() &&
                length <= buffer.size() - (pointer - address);
  if (inside && pointer % 2 == 0 && length != 0 && length % 2 == 0)
    return platform::replace_unpaired_surrogates(units(buffer.subspan(pointer - address, length)));
  auto fallback = first_string_after_record(buffer);
  if (!fallback) return std::nullopt;
  return platform::replace_unpaired_surrogates(*fallback);
}

bool check_kernel_objects() {
  auto objects = platform::object_directory();
  auto directory = objects->open_directory_object(kDirectory, platform::kDirectoryQuery);
  if (!directory) {
    HV_WARN(kKernelObjectsTarget, "failed to open directory", {"err", platform::display(directory.error())},
            {"dir_name", platform::from_utf16_lossy(kDirectory)});
    return false;
  }
  // Lives outside the loop because it holds the place in the directory between queries; resetting
  // it would bring back the first entry each time.
  platform::Dword context = 0;
  bool found = false;
  while (!found) {
    // The buffer is moved into the call, so each round needs a new one.
    util::Win32Buffer start;
    start.set_len(4096);
    auto entry = util::call_with_win32_buffer(
        [&](std::byte* data, std::uint32_t* size) {
          return objects->query_directory_object(*directory, data, *size, true, false, context, size);
        },
        std::move(start));
    if (!entry) {
      if (entry.error().code() != platform::hresult_from_nt(platform::kStatusNoMoreEntries))
        HV_WARN(kKernelObjectsTarget, "failed to query directory object", {"err", platform::display(entry.error())});
      break;
    }
    // Moving a Win32Buffer hands over the same storage, so data() is still the address that the
    // record's pointer refers to.
    auto name = directory_entry_name(entry->bytes(), reinterpret_cast<std::uint64_t>(entry->data()));
    if (!name) {
      HV_WARN(kKernelObjectsTarget, "failed to read name", {"err", "no NUL-terminated name after the entry"});
      break;
    }
    // The match is exact, capitals included, and a hit ends the loop.
    found = *name == u"VmGenerationCounter" || *name == u"VmGid";
  }
  if (auto closed = objects->close(*directory); !closed)
    HV_ERROR(kKernelObjectsTarget, "failed to close directory handle", {"err", platform::display(closed.error())});
  return found;
}

}  // namespace lockdown_windows::vm_detection
