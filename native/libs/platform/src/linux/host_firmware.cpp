/*
 * Reads monitor EDID blocks and UEFI variables from the kernel's folders. Both listings are
 * sorted, since directory order is not fixed. A variable's file name joins its name and vendor
 * GUID: listing splits that text, reading one variable builds it again and then splits the content
 * into attributes and value.
 */
#include "linux/host_firmware.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/firmware_variables.hpp"
#include "platform/utf16.hpp"

namespace platform::linux_host {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
constexpr std::uint32_t kStatusDataError = 0xC000003E;
constexpr std::size_t kGuidTextSize = 36;

// An empty file gives an empty vector; nothing is returned only when opening or reading fails.
std::optional<std::vector<std::byte>> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  std::vector<std::byte> out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace

std::vector<HostMonitor> host_monitors(const fs::path& folder) {
  std::vector<HostMonitor> out;
  std::error_code ec;
  // With `ec` given, a folder that cannot be opened yields no entries instead of an exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    auto bytes = read_file(entry.path() / "edid");
    // Entries without an edid file are no connectors, and one with no monitor attached has an
    // empty file.
    if (!bytes || bytes->empty()) continue;
    HostMonitor m{entry.path().filename().string(), {}};
    for (auto b : *bytes) m.edid.push_back(static_cast<std::uint8_t>(b));
    out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.connector < b.connector; });
  return out;
}

std::optional<std::vector<HostVariableName>> host_variable_names(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<std::string, HostVariableName>> found;
  for (const auto& entry : it) {
    auto file = entry.path().filename().string();
    // The shortest valid name is one character, the dash and 36 characters of GUID, 38 in all.
    // Counting from the end lets the name contain dashes itself: "Boot0000-" plus the GUID has 45
    // characters, the dash is at 45 - 36 - 1 = 8, and the first 8 are the name.
    if (file.size() < kGuidTextSize + 2 || file[file.size() - kGuidTextSize - 1] != '-') continue;
    auto vendor = parse_guid(std::string_view(file).substr(file.size() - kGuidTextSize));
    if (!vendor) continue;
    auto name = file.substr(0, file.size() - kGuidTextSize - 1);
    // The full file name is kept as the sort key, so equal names of different vendors still have a
    // fixed order.
    found.push_back({file, {*vendor, to_utf16(name)}});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<HostVariableName> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

OsResult<HostVariable> read_host_variable(const Guid& vendor, std::u16string_view name, const fs::path& folder) {
  auto path = folder / (from_utf16_lossy(name) + "-" + guid_text(vendor));
  std::error_code ec;
  // exists also returns false when the path cannot be examined, so that case is reported as not
  // found.
  if (!fs::exists(path, ec)) return std::unexpected(OsError::from_nt(kStatusVariableNotFound));
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(OsError::from_nt(kStatusAccessDenied));
  // Must come before the copy and the `begin() + 4` below, which need four bytes. A file of
  // exactly four bytes is valid and has an empty value.
  if (bytes->size() < 4) return std::unexpected(OsError::from_nt(kStatusDataError));
  HostVariable v;
  std::memcpy(&v.attributes, bytes->data(), 4);
  v.value.assign(bytes->begin() + 4, bytes->end());
  return v;
}

}  // namespace platform::linux_host
