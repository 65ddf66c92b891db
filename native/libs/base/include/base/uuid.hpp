// Version-4 (random) UUIDs of the RFC 4122 variant.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace base {

using UuidBytes = std::array<std::uint8_t, 16>;

// 16 random bytes with the version (4) and variant (10xx) bits set.
UuidBytes uuid_v4(UuidBytes random);

// 8-4-4-4-12 lower-case hexadecimal.
std::string uuid_text(const UuidBytes& bytes);

}  // namespace base
