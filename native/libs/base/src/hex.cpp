#include "base/hex.hpp"

namespace base {

namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

std::string hex_of(const unsigned char* bytes, std::size_t size, const char* digits) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

const unsigned char* as_bytes(std::span<const std::byte> bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

}  // namespace

std::string hex_lower(std::span<const unsigned char> bytes) { return hex_of(bytes.data(), bytes.size(), kLower); }
std::string hex_lower(std::span<const std::byte> bytes) { return hex_of(as_bytes(bytes), bytes.size(), kLower); }
std::string hex_lower(std::string_view bytes) {
  return hex_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), kLower);
}

std::string hex_upper(std::span<const unsigned char> bytes) { return hex_of(bytes.data(), bytes.size(), kUpper); }
std::string hex_upper(std::span<const std::byte> bytes) { return hex_of(as_bytes(bytes), bytes.size(), kUpper); }

}  // namespace base
