/*
 * Turns C++ values into the byte layout of registry data and back, and renders such data as text.
 * Strings go through UTF-16 and numbers through little-endian bytes, with an encoder and a decoder
 * for each form. to_display picks the decoder by value type and falls back to hex when the type or
 * the size does not fit.
 */
#include "platform/reg_data.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "platform/registry.hpp"
#include "platform/utf16.hpp"

namespace platform::reg_data {

namespace {

// Lowest byte first whatever the host's order: 0x1234 in 4 bytes gives 34 12 00 00. `bytes` must
// not exceed 8, since a shift by 64 is undefined.
std::vector<std::byte> little_endian(std::uint64_t value, int bytes) {
  std::vector<std::byte> out;
  out.reserve(static_cast<std::size_t>(bytes));
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
  return out;
}

// Strips every NUL at the end, not just one; NULs inside the text stay.
std::string without_trailing_nuls(std::span<const std::byte> data) {
  auto units = utf16_from_bytes(data);
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return from_utf16_lossy(units);
}

}  // namespace

std::vector<std::byte> sz(std::string_view text) { return utf16_bytes(to_utf16(text), true); }

std::vector<std::byte> multi_sz(const std::vector<std::string>& texts) {
  std::vector<std::byte> out;
  for (const auto& t : texts) {
    auto b = utf16_bytes(to_utf16(t), true);
    out.insert(out.end(), b.begin(), b.end());
  }
  // One more UTF-16 NUL closes the list: {"a"} gives 61 00 00 00 00 00, and an empty list just 00
  // 00.
  out.push_back(std::byte{0});
  out.push_back(std::byte{0});
  return out;
}

std::vector<std::byte> dword(std::uint32_t value) { return little_endian(value, 4); }
std::vector<std::byte> qword(std::uint64_t value) { return little_endian(value, 8); }

std::vector<std::string> multi_sz_texts(std::span<const std::byte> data) {
  std::vector<std::string> out;
  std::u16string current;
  for (char16_t u : utf16_from_bytes(data)) {
    if (u != u'\0') {
      current += u;
      continue;
    }
    if (current.empty()) break;  // the list's closing NUL
    out.push_back(from_utf16_lossy(current));
    current.clear();
  }
  // A last text without its NUL is still returned.
  if (!current.empty()) out.push_back(from_utf16_lossy(current));
  return out;
}

// Accepts 4 or 8 bytes only. Each byte is widened to 64 bits before its shift, as the upper four
// move by 32 or more.
std::optional<std::uint64_t> number(std::span<const std::byte> data) {
  if (data.size() != 4 && data.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < data.size(); ++i) v |= std::to_integer<std::uint64_t>(data[i]) << (8 * i);
  return v;
}

std::string to_display(Dword type, std::span<const std::byte> data) {
  switch (type) {
    case kRegSz:
    case kRegExpandSz:
    case kRegLink: return without_trailing_nuls(data);
    case kRegDword:
    case kRegQword:
      if (auto n = number(data)) return fmt::format("0x{:x}", *n);
      break;
    case kRegMultiSz: {
      std::string out;
      // Joined with a visible backslash and zero: {"a", "b"} shows as a\0b.
      for (const auto& t : multi_sz_texts(data)) out += (out.empty() ? "" : "\\0") + t;
      return out;
    }
    default: break;
  }
  return base::hex_upper(data);
}

}  // namespace platform::reg_data
