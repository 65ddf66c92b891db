// UTF-16 text as Windows calls take and give it, and its conversion to and from
// the UTF-8 text of the rest of the system.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// UTF-8 to UTF-16; an invalid byte sequence becomes U+FFFD.
std::u16string to_utf16(std::string_view utf8);

// Strict: nothing when the text holds an unpaired surrogate.
std::optional<std::string> from_utf16(std::u16string_view text);
// Each unpaired surrogate becomes U+FFFD.
std::string from_utf16_lossy(std::u16string_view text);
// The same code units with each unpaired surrogate replaced by U+FFFD.
std::u16string replace_unpaired_surrogates(std::u16string_view text);
// The first unpaired surrogate, if any.
std::optional<char16_t> find_unpaired_surrogate(std::u16string_view text);

// Little-endian bytes of UTF-16 text, with one terminating NUL when asked.
std::vector<std::byte> utf16_bytes(std::u16string_view text, bool with_nul);
// UTF-16 code units from little-endian bytes; an odd last byte is dropped.
std::u16string utf16_from_bytes(std::span<const std::byte> bytes);

// Generalised UTF-8 (WTF-8): like UTF-8, but unpaired surrogates are encoded
// as their three-byte sequences, so any UTF-16 text round-trips.
std::string to_wtf8(std::u16string_view text);
std::u16string from_wtf8(std::string_view text);

}  // namespace platform
