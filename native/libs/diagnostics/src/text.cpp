/*
 * Turns raw bytes into valid UTF-8 and trims white space from both ends. Trimming goes sequence by
 * sequence and relies on valid input, so raw bytes must be decoded first. Its result is a view
 * into the caller's text.
 */
#include "text.hpp"

#include <algorithm>
#include <cstdint>

#include "strict_json/utf8.hpp"

namespace diagnostics::detail {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::uint32_t code_point(std::string_view seq) {
  const auto b0 = static_cast<unsigned char>(seq[0]);
  if (seq.size() == 1) return b0;
  // The shifted mask keeps the payload bits of the lead byte: for E2 80 83 it is 0x0F and leaves
  // 2, and the two bytes after it make 0x2003.
  std::uint32_t c = b0 & (0x7F >> seq.size());
  for (std::size_t i = 1; i < seq.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(seq[i]) & 0x3F);
  return c;
}

// The length of the last sequence of valid UTF-8 `s` (non-empty).
std::size_t last_sequence_length(std::string_view s) {
  std::size_t n = 1;
  while (n < s.size() && n < 4 && (static_cast<unsigned char>(s[s.size() - n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  strict_json::append_utf8_lossy(out, bytes);
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    // At least one byte, so code_point never gets an empty sequence and the loop moves on.
    const auto len = std::max<std::size_t>(strict_json::utf8_sequence_length(text), 1);
    if (!is_white_space(code_point(text.substr(0, len)))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    const auto len = last_sequence_length(text);
    if (!is_white_space(code_point(text.substr(text.size() - len)))) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace diagnostics::detail
