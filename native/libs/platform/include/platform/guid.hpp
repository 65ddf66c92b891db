// GUID, as Windows lays it out, and its registry-style text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend constexpr bool operator==(const Guid&, const Guid&) = default;
};

// "5d3e9a59-e9d5-4b00-a6bd-ff34ff516548" (lower case, no braces).
std::string guid_text(const Guid& guid);
// The text form, with or without braces, any case.
std::optional<Guid> parse_guid(std::string_view text);

// The 16 bytes of a GUID in memory (little-endian fields first).
std::array<std::uint8_t, 16> guid_bytes(const Guid& guid);
std::optional<Guid> guid_from_bytes(std::span<const std::uint8_t> bytes);

namespace detail {
// The fields of a well-formed 36-character text form.
constexpr Guid guid_fields(std::string_view text) {
  auto hex = [](char c) -> std::uint32_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
    throw "not a hexadecimal digit";
  };
  if (text.size() != 36) throw "not a GUID";
  auto field = [&](std::size_t at, std::size_t digits) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < digits; ++i) v = v * 16 + hex(text[at + i]);
    return v;
  };
  Guid g;
  g.data1 = field(0, 8);
  g.data2 = static_cast<std::uint16_t>(field(9, 4));
  g.data3 = static_cast<std::uint16_t>(field(14, 4));
  g.data4[0] = static_cast<std::uint8_t>(field(19, 2));
  g.data4[1] = static_cast<std::uint8_t>(field(21, 2));
  for (std::size_t i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<std::uint8_t>(field(24 + 2 * i, 2));
  return g;
}
}  // namespace detail

// A GUID from its text form at compile time; the text must be well formed.
consteval Guid guid(std::string_view text) { return detail::guid_fields(text); }

}  // namespace platform
