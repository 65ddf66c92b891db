/*
 * Converts between UTF-16 and UTF-8 or WTF-8, and between UTF-16 and raw little-endian bytes. The
 * text conversions that start from UTF-16 share walk_utf16, which joins surrogate pairs, and
 * differ in what they do with an unpaired surrogate: fail, replace, report or keep it. The
 * opposite direction decodes one code point at a time and writes it with append_utf16.
 */
#include "platform/utf16.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void append_utf8(std::string& out, char32_t cp) { base::append_code_point(out, cp); }

// U+1F600 becomes 0xF600 after the subtraction, which splits into 0x3D and 0x200 and gives D83D
// DE00. Values below 0x10000 are written as they are, even those in the surrogate range.
void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Walks UTF-16 text; `on_unpaired` decides what an unpaired surrogate becomes.
template <class Emit, class Unpaired>
void walk_utf16(std::u16string_view text, Emit emit, Unpaired on_unpaired) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    if (is_high(u) && i + 1 < text.size() && is_low(text[i + 1])) {
      emit(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      // The low half was consumed with the high one; without this step it would be reported as
      // unpaired.
      ++i;
    } else if (is_high(u) || is_low(u)) {
      on_unpaired(u);
    } else {
      emit(u);
    }
  }
}

}  // namespace

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  // The loop header has no increment because decode_utf8 moves `i` itself.
  for (std::size_t i = 0; i < utf8.size();) append_utf16(out, base::decode_utf8(utf8, i));
  return out;
}

// One unpaired surrogate makes the whole result empty; the text converted up to then is discarded.
std::optional<std::string> from_utf16(std::u16string_view text) {
  std::string out;
  bool ok = true;
  walk_utf16(
      text, [&](char32_t cp) { append_utf8(out, cp); }, [&](char16_t) { ok = false; });
  if (!ok) return std::nullopt;
  return out;
}

std::string from_utf16_lossy(std::u16string_view text) {
  std::string out;
  walk_utf16(
      text, [&](char32_t cp) { append_utf8(out, cp); }, [&](char16_t) { append_utf8(out, kReplacement); });
  return out;
}

// The replacement character fits in one unit, so the result is as long as the input.
std::u16string replace_unpaired_surrogates(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  walk_utf16(
      text, [&](char32_t cp) { append_utf16(out, cp); }, [&](char16_t) { out += static_cast<char16_t>(kReplacement); });
  return out;
}

std::optional<char16_t> find_unpaired_surrogate(std::u16string_view text) {
  std::optional<char16_t> found;
  walk_utf16(
      text, [](char32_t) {},
      [&](char16_t u) {
        // Keeps the first one found, as the walk goes on to the end of the text.
        if (!found) found = u;
      });
  return found;
}

std::vector<std::byte> utf16_bytes(std::u16string_view text, bool with_nul) {
  std::vector<std::byte> out;
  out.reserve((text.size() + 1) * 2);
  // Low byte first: u'A' (0x0041) is stored as 41 00.
  auto put = [&](char16_t u) {
    out.push_back(static_cast<std::byte>(u & 0xFF));
    out.push_back(static_cast<std::byte>(u >> 8));
  };
  for (char16_t u : text) put(u);
  if (with_nul) put(u'\0');
  return out;
}

std::u16string utf16_from_bytes(std::span<const std::byte> bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  // Stops before an incomplete pair, so an odd last byte is ignored: 5 bytes give 2 units.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out += static_cast<char16_t>(std::to_integer<unsigned>(bytes[i]) | (std::to_integer<unsigned>(bytes[i + 1]) << 8));
  return out;
}

// An unpaired surrogate is encoded as the code point of its own value, so its value is not lost as
// it is in from_utf16_lossy.
std::string to_wtf8(std::u16string_view text) {
  std::string out;
  walk_utf16(
      text, [&](char32_t cp) { append_utf8(out, cp); }, [&](char16_t u) { append_utf8(out, u); });
  return out;
}

std::u16string from_wtf8(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) append_utf16(out, base::decode_utf8(text, i, true));
  return out;
}

}  // namespace platform
