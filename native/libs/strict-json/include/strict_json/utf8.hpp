// UTF-8 checks shared by the readers and writers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace strict_json {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Appends the bytes, each ill-formed sequence replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Appends one code point (below U+110000, not a surrogate) as UTF-8.
void append_code_point(std::string& out, char32_t cp);

// The length of the well-formed sequence at the start of `bytes`, or 0.
std::size_t utf8_sequence_length(std::string_view bytes);

}  // namespace strict_json
