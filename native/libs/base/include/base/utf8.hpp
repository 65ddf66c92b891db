// UTF-8: checks, lossy repair and encoding, in one place for every package.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Appends the bytes, each ill-formed sequence (its maximal start that could
// begin a well-formed one) replaced by one U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Appends one code point (below U+110000) as UTF-8; a surrogate gives its
// three-byte generalised (WTF-8) form.
void append_code_point(std::string& out, char32_t cp);

// The length of the well-formed sequence at the start of `bytes`, or 0.
// With `allow_surrogates`, the three-byte forms of surrogates (WTF-8) count
// as well-formed.
std::size_t utf8_sequence_length(std::string_view bytes, bool allow_surrogates = false);

// The length of the ill-formed sequence at the start of `bytes` (at least 1)
// that one U+FFFD replaces.
std::size_t ill_formed_length(std::string_view bytes);

// Decodes the sequence at `i` and moves past it; an ill-formed sequence is
// U+FFFD.
char32_t decode_utf8(std::string_view bytes, std::size_t& i, bool allow_surrogates = false);

}  // namespace base
