/*
 * Reads the UEFI variables and reports signs that the firmware belongs to a virtual machine.
 * check_nvram() requires an elevated process and enables the system-environment privilege through
 * PrivilegeGuard; check_variables() then lists the names, collects the key variables and tests
 * them. parse_variable_names() and check_default_against_active() work only on data handed to
 * them. A missing privilege or a failed listing gives false, so false does not prove real
 * hardware. The guard must outlive the variable reads, since its destructor turns the privilege
 * off.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "lockdown_windows/process/handle.hpp"
#include "lockdown_windows/user.hpp"
#include "lockdown_windows/util.hpp"
#include "lockdown_windows/vm_detection/firmware.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/firmware_variables.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::vm_detection {

namespace {

constexpr const char* kNvramTarget = "lockdown_windows::vm_detection::generic::nvram";
constexpr std::size_t kNvramHeader = platform::kVariableNameHeaderSize;
// Counted in bytes, so the longest name accepted has 2047 units before its NUL.
constexpr std::size_t kNulSearchLimit = 4096;

constexpr std::string_view kBoardMakers[] = {"msi",      "asrock",    "asus",       "asustek",
                                             "gigabyte", "giga-byte", "micro-star", "microstar"};

// The system-environment privilege enabled on this process's token for one
// run of the test, disabled again (and the token closed) when it goes.
class PrivilegeGuard {
 public:
  explicit PrivilegeGuard(process::handle::TokenHandle token) : token_(std::move(token)) {}
  // A copy going out of scope would switch the privilege off while the other guard still relies on
  // it.
  PrivilegeGuard(const PrivilegeGuard&) = delete;
  PrivilegeGuard& operator=(const PrivilegeGuard&) = delete;
  // The body runs before the members are destroyed, so token_ is still open for the adjustment.
  ~PrivilegeGuard() { disable_all(); }

  bool enable(std::u16string_view name) {
    auto privileges = platform::privileges();
    auto luid = util::log_winapi_error(privileges->lookup_privilege_value(name));
    if (!luid) return false;
    platform::LuidAndAttributes enabled{*luid, platform::kSePrivilegeEnabled};
    if (!util::log_winapi_error(privileges->adjust_token_privileges(token_.get(), {&enabled, 1}))) return false;
    // Recorded only after the adjustment worked, so the destructor leaves alone what this guard
    // did not enable.
    names_.emplace_back(name);
    return true;
  }

 private:
  void disable_all() {
    if (names_.empty()) return;
    auto backend = platform::privileges();
    std::vector<platform::LuidAndAttributes> privileges;
    for (const auto& name : names_) {
      auto luid = backend->lookup_privilege_value(name);
      if (!luid) {
        auto err = platform::display(luid.error());
        HV_WARN(kNvramTarget, "failed to lookup privilege name", {"err", err});
        HV_WARN(kNvramTarget, "failed to fill every item in privilege slice", {"err", err});
        return;
      }
      // Attributes of 0 disable a privilege but leave it in the token, so a later run can enable
      // it again.
      privileges.push_back({*luid, 0});
    }
    util::log_winapi_error(backend->adjust_token_privileges(token_.get(), privileges));
  }

  process::handle::TokenHandle token_;
  std::vector<std::u16string> names_;
};

// Whether `value` holds `needle` (lower case) in any mix of capitals: as
// UTF-16 text when its length is even, then as 8-bit text.
bool contains_text(std::span<const std::uint8_t> value, std::string_view needle) {
  // Searches units without knowing their width, which unit_at hides. The loop bound also rules out
  // a needle longer than the value.
  auto matches = [&](auto&& unit_at, std::size_t units) {
    for (std::size_t i = 0; i + needle.size() <= units; ++i) {
      std::size_t k = 0;
      while (k < needle.size() && unit_at(i + k) == static_cast<unsigned char>(needle[k])) ++k;
      if (k == needle.size()) return true;
    }
    return false;
  };
  auto lower_unit = [](unsigned u) { return u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u; };
  // "MSI" is found as 4D 00 53 00 49 00 in this pass and as 4D 53 49 in the 8-bit one. Units are
  // paired from offset 0, so UTF-16 text at an odd offset is not seen here.
  if (value.size() % 2 == 0) {
    auto utf16 = [&](std::size_t i) { return lower_unit(value[2 * i] | (unsigned{value[2 * i + 1]} << 8)); };
    if (matches(utf16, value.size() / 2)) return true;
  }
  return matches([&](std::size_t i) { return lower_unit(value[i]); }, value.size());
}

std::optional<std::vector<std::uint8_t>> read_variable(std::u16string_view name, const platform::Guid& vendor) {
  auto counted = util::counted_string(name);
  if (!counted) {
    HV_WARN(kNvramTarget, "failed to read uefi var", {"err", util::debug_text(counted.error())},
            {"name", platform::from_utf16_lossy(name)});
    return std::nullopt;
  }
  // The view leaves out the NUL and points into counted->buffer, so counted must stay alive during
  // the query.
  std::u16string_view units(counted->buffer.data(), counted->length / 2);
  auto firmware = platform::firmware_variables();
  auto value = util::log_winapi_error(util::call_with_win32_buffer([&](std::byte* data, std::uint32_t* size) {
    platform::Dword attributes = 0;
    return firmware->query_value(units, vendor, data, size, &attributes);
  }));
  if (!value) return std::nullopt;
  auto bytes = value->bytes();
  std::vector<std::uint8_t> out(bytes.size());
  // An empty value may have null pointers on either side, which memcpy must not get.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// A one-byte variable of the global namespace; nothing when it cannot be read
// or has another size.
std::optional<std::uint8_t> read_u8(std::u16string_view name) {
  auto value = read_variable(name, platform::kEfiGlobalVariable);
  if (!value) return std::nullopt;
  if (value->size() != 1) {
    HV_WARN(kNvramTarget, "failed to read uefi var",
            {"err", fmt::format("{} is {} bytes long, not 1", platform::from_utf16_lossy(name), value->size())},
            {"type", "u8"});
    return std::nullopt;
  }
  return (*value)[0];
}

std::u16string name_units(std::span<const std::byte> bytes) {
  std::u16string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out += static_cast<char16_t>(std::to_integer<unsigned>(bytes[i]) | (std::to_integer<unsigned>(bytes[i + 1]) << 8));
  return out;
}

// The name up to its NUL in an entry's name area; nothing when the first
// 4096 bytes hold no NUL.
std::optional<std::u16string> entry_name(std::span<const std::byte> area) {
  // An area with no room for a unit and its NUL counts as an unnamed entry, not as a malformed
  // one.
  if (area.size() < 3) return std::u16string();
  auto searched = area.first(std::min(area.size(), kNulSearchLimit));
  // Steps by whole units, so in 4B 00 00 01 the two zeros in the middle, which belong to different
  // units, are not taken for a NUL.
  for (std::size_t i = 0; i + 1 < searched.size(); i += 2)
    if (searched[i] == std::byte{0} && searched[i + 1] == std::byte{0}) return name_units(searched.first(i));
  HV_WARN(kNvramTarget, "no NUL found in buffer");
  return std::nullopt;
}

struct Wanted {
  std::u16string_view name;
  bool required;
};

}  // namespace

// Each entry starts with a 4-byte offset to the next one, counted from its own start, then a
// 16-byte GUID and the name. An offset of 0 marks the last entry. Entries read before a malformed
// one stay in the result, so callers must look at the flag as well.
VariableNameList parse_variable_names(std::span<const std::byte> list) {
  VariableNameList out;
  std::size_t at = 0;
  // next is checked against the bytes left before it is added, so at cannot pass the end and the
  // subtraction cannot wrap.
  while (list.size() - at >= kNvramHeader) {
    std::uint32_t next = 0;
    std::memcpy(&next, list.data() + at, 4);
    // An offset beyond the end stops the walk without setting malformed; the entries so far stand.
    if (next > list.size() - at) break;
    // Such an offset would put the next entry inside this one's header and leave no room for a
    // name.
    if (next >= 1 && next <= kNvramHeader) {
      out.malformed = true;
      break;
    }
    if (next == 0 && list.size() - at == kNvramHeader) {
      out.malformed = true;
      break;
    }
    std::array<std::uint8_t, 16> guid{};
    std::memcpy(guid.data(), list.data() + at + 4, guid.size());
    // The last entry has no offset to bound its name, so its area runs to the end of the list and
    // entry_name() finds the NUL.
    auto area = next == 0 ? list.subspan(at + kNvramHeader) : list.subspan(at + kNvramHeader, next - kNvramHeader);
    auto name = entry_name(area);
    if (!name) {
      out.malformed = true;
      break;
    }
    out.entries.push_back({platform::guid_from_bytes(guid).value_or(platform::Guid{}), std::move(*name)});
    if (next == 0) break;
    at += next;
  }
  return out;
}

// Without a default value there is nothing to compare, and the answer is false. Otherwise each
// listed maker named in the default must also appear in the active value; the first that does not
// gives true.
bool check_default_against_active(const FirmwareValues& values, std::u16string_view default_name,
                                  std::u16string_view active_name) {
  auto found = values.find(default_name);
  if (found == values.end()) return false;
  const auto& default_value = found->second;
  auto active = values.find(active_name);
  auto default_text = platform::from_utf16_lossy(default_name);
  auto active_text = platform::from_utf16_lossy(active_name);
  for (auto maker : kBoardMakers) {
    if (!contains_text(default_value, maker)) continue;
    if (active == values.end()) {
      HV_DEBUG(kNvramTarget, fmt::format("NVRAM: {} contains vendor '{}' but active {} variable is missing",
                                         default_text, maker, active_text));
      return true;
    }
    if (!contains_text(active->second, maker)) {
      HV_DEBUG(kNvramTarget, fmt::format("NVRAM: {} contains vendor '{}' but missing from active {}", default_text,
                                         maker, active_text));
      return true;
    }
  }
  // Reached when no maker gave a difference; now a single differing byte is enough. If the active
  // value is missing and the default names no listed maker, the answer is false.
  if (active != values.end() && active->second != default_value) {
    HV_DEBUG(kNvramTarget, fmt::format("NVRAM: {} vs {} raw mismatch detected", default_text, active_text));
    return true;
  }
  return false;
}

namespace {

// Steps after the privilege: reads the list and the values it needs.
bool check_variables() {
  auto listed = util::call_with_win32_buffer([](std::byte* data, std::uint32_t* size) {
    return platform::firmware_variables()->enumerate_values(platform::kVariableInformationNames, data, size);
  });
  if (!listed) {
    HV_WARN(kNvramTarget, "failed to query UEFI vars", {"err", platform::display(listed.error())});
    return false;
  }
  auto secure_boot = read_u8(u"SecureBoot");
  auto setup_mode = read_u8(u"SetupMode");
  // An unreadable SecureBoot is empty and fails the first test, while an unreadable SetupMode
  // passes the second, as empty is not equal to 1.
  bool secure_boot_active = secure_boot == 1 && setup_mode != 1;
  if (!secure_boot_active)
    HV_DEBUG(kNvramTarget, "secure boot not confirmed active, disabling MOCRL and raw buffer mismatch checks");

  // Names the firmware is expected to have. Each is struck off when the list holds it or, later,
  // when it can be read directly; a name still left at the end makes the result true.
  std::vector<std::u16string_view> required = {u"dbxDefault", u"KEKDefault", u"PKDefault"};
  if (secure_boot_active) required.push_back(u"MemoryOverwriteRequestControlLock");
  constexpr std::u16string_view kWanted[] = {u"PKDefault", u"PK", u"KEKDefault", u"KEK"};
  auto is_wanted = [&](std::u16string_view name) { return std::ranges::find(kWanted, name) != std::end(kWanted); };
  FirmwareValues values;

  auto walk = parse_variable_names(listed->bytes());
  for (const auto& entry : walk.entries) {
    // Tested before walk.malformed is looked at, so a hit among the entries ahead of the damage
    // still counts.
    if (entry.name.find(u"VMM") != std::u16string::npos) {
      HV_DEBUG(kNvramTarget, "NVRAM: Detected hypervisor signature");
      return true;
    }
    std::erase(required, std::u16string_view(entry.name));
    // Read under the entry's own vendor GUID. If a name occurs under two vendors, the later
    // successful read replaces the earlier one.
    if (is_wanted(entry.name))
      if (auto value = read_variable(entry.name, entry.vendor)) values[entry.name] = std::move(*value);
  }
  // In a broken list an absent name proves nothing, as it may lie behind the break.
  if (walk.malformed) return false;

  // Second chance for names the list did not show: a successful read in the global namespace
  // strikes them off, and the value is kept for the comparisons below. A failed read leaves the
  // name in required.
  std::erase_if(required, [&](std::u16string_view name) {
    auto value = read_variable(name, platform::kEfiGlobalVariable);
    if (!value) return false;
    if (is_wanted(name)) values[std::u16string(name)] = std::move(*value);
    return true;
  });
  if (!required.empty()) return true;

  // Needs only the default key, so unlike the comparisons below it runs without confirmed secure
  // boot.
  if (auto pk_default = values.find(u"PKDefault");
      pk_default != values.end() && contains_text(pk_default->second, "red hat")) {
    HV_DEBUG(kNvramTarget, "NVRAM: QEMU/OVMF detected");
    return true;
  }
  // In setup mode no platform key is enrolled, so an active value that is missing or different
  // would mean little.
  if (!secure_boot_active) return false;
  return check_default_against_active(values, u"PKDefault", u"PK") ||
         check_default_against_active(values, u"KEKDefault", u"KEK");
}

}  // namespace

bool check_nvram() {
  // Also taken when the elevation query itself failed, since is_elevated() answers false then.
  if (!user::is_elevated()) {
    HV_INFO(kNvramTarget, "user is not admin!");
    return false;
  }
  auto token = platform::security()->open_process_token(platform::processes()->current_process(),
                                                        platform::kTokenAdjustPrivileges | platform::kTokenQuery);
  if (!token) {
    HV_WARN(kNvramTarget, "failed to open current process token to adjust privileges",
            {"err", platform::display(token.error())});
    return false;
  }
  // The guard owns the token from here on, so a failed enable() closes it too. It has to be a
  // named local: a temporary would disable the privilege before check_variables() runs.
  PrivilegeGuard guard{process::handle::TokenHandle(*token)};
  if (!guard.enable(platform::kSeSystemEnvironmentName)) return false;
  return check_variables();
}

}  // namespace lockdown_windows::vm_detection
