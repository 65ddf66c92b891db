// Bytes as hexadecimal text, two digits a byte, high nibble first.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace base {

// "00ff1a".
std::string hex_lower(std::span<const unsigned char> bytes);
std::string hex_lower(std::span<const std::byte> bytes);
std::string hex_lower(std::string_view bytes);

// "00FF1A".
std::string hex_upper(std::span<const unsigned char> bytes);
std::string hex_upper(std::span<const std::byte> bytes);

}  // namespace base
