/*
 * Converts a Guid between its text and its 16-byte form. The text shows each number with its
 * highest digit first, the bytes hold the first three fields lowest byte first, and data4 keeps
 * its order in both.
 */
#include "platform/guid.hpp"

#include <fmt/format.h>

namespace platform {

std::string guid_text(const Guid& g) {
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

std::optional<Guid> parse_guid(std::string_view text) {
  // Braces count only as a pair: 38 characters shrink to the inner 36.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // The four dash places take nothing but a dash, so "guid_fields" gets text of a checked shape.
    if (dash ? c != '-' : !hex) return std::nullopt;
  }
  return detail::guid_fields(text);
}

std::array<std::uint8_t, 16> guid_bytes(const Guid& g) {
  std::array<std::uint8_t, 16> out{};
  // For example, data1 0x01020304 gives the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(g.data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[4 + i] = static_cast<std::uint8_t>(g.data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[6 + i] = static_cast<std::uint8_t>(g.data3 >> (8 * i));
  for (int i = 0; i < 8; ++i) out[8 + i] = g.data4[i];
  return out;
}

std::optional<Guid> guid_from_bytes(std::span<const std::uint8_t> b) {
  // Bytes after the sixteenth are ignored.
  if (b.size() < 16) return std::nullopt;
  Guid g;
  g.data1 = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  g.data2 = static_cast<std::uint16_t>(b[4] | b[5] << 8);
  g.data3 = static_cast<std::uint16_t>(b[6] | b[7] << 8);
  for (int i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

}  // namespace platform
