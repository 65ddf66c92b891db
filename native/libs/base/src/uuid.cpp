#include "base/uuid.hpp"

#include <span>

#include "base/hex.hpp"

namespace base {

UuidBytes uuid_v4(UuidBytes random) {
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);
  return random;
}

std::string uuid_text(const UuidBytes& bytes) {
  const std::span<const std::uint8_t> all(bytes);
  return hex_lower(all.subspan(0, 4)) + '-' + hex_lower(all.subspan(4, 2)) + '-' + hex_lower(all.subspan(6, 2)) + '-' +
         hex_lower(all.subspan(8, 2)) + '-' + hex_lower(all.subspan(10));
}

}  // namespace base
