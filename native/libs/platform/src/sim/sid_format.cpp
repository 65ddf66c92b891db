#include "sim/sid_format.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace platform::sim {

namespace {

constexpr int kMaxSubAuthorities = 15;

std::optional<std::uint64_t> parse_number(std::string_view s, std::uint64_t max) {
  int base = 10;
  if (s.size() > 2 && (s.substr(0, 2) == "0x" || s.substr(0, 2) == "0X")) {
    s.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::vector<std::byte>> sid_from_text(std::string_view text) {
  if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 2;
  while (true) {
    auto end = text.find('-', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() < 2 || parts.size() - 2 > kMaxSubAuthorities) return std::nullopt;
  auto revision = parse_number(parts[0], 0xFF);
  auto authority = parse_number(parts[1], 0xFFFFFFFFFFFFull);
  if (!revision || *revision != 1 || !authority) return std::nullopt;
  std::vector<std::byte> out;
  out.push_back(std::byte{1});
  out.push_back(static_cast<std::byte>(parts.size() - 2));
  for (int i = 5; i >= 0; --i) out.push_back(static_cast<std::byte>((*authority >> (8 * i)) & 0xFF));
  for (std::size_t i = 2; i < parts.size(); ++i) {
    auto sub = parse_number(parts[i], 0xFFFFFFFFu);
    if (!sub) return std::nullopt;
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::byte>((*sub >> (8 * b)) & 0xFF));
  }
  return out;
}

std::size_t sid_length(const std::byte* sid) { return 8 + 4 * std::to_integer<std::size_t>(sid[1]); }

std::optional<std::string> sid_to_text(const std::byte* sid) {
  if (!sid || std::to_integer<int>(sid[0]) != 1 || std::to_integer<int>(sid[1]) > kMaxSubAuthorities)
    return std::nullopt;
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | std::to_integer<std::uint64_t>(sid[2 + i]);
  std::string out =
      authority < (1ull << 32) ? fmt::format("S-1-{}", authority) : fmt::format("S-1-0x{:012X}", authority);
  int count = std::to_integer<int>(sid[1]);
  for (int i = 0; i < count; ++i) {
    std::uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | std::to_integer<std::uint32_t>(sid[8 + 4 * i + b]);
    out += fmt::format("-{}", v);
  }
  return out;
}

}  // namespace platform::sim
