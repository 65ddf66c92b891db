// The fixed texts of a JSON reader. Each message family hands the reader its
// own table; the standard one holds the texts of the protobuf-JSON forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace strict_json {

// Syntax errors found while scanning text.
enum class Syntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
  ByteOrderMark,
};
inline constexpr std::size_t kSyntaxCount = static_cast<std::size_t>(Syntax::ByteOrderMark) + 1;

// What a byte-order mark (EF BB BF) at the start of a document means.
enum class BomPolicy : std::uint8_t {
  AsContent,  // an ordinary byte: the document does not start with a value
  Skip,       // dropped before reading
  Refuse,     // the error Syntax::ByteOrderMark at line 1 column 1
};

// How the column of the position suffix is counted.
enum class ColumnUnit : std::uint8_t { Byte, Character };

// Every text a reader produces. Templates use `{}` placeholders (fmt syntax).
// The views must outlive every reader and error made with the table; give
// string literals.
struct Texts {
  std::array<std::string_view, kSyntaxCount> syntax;
  std::string_view position_suffix;     // line, column
  std::string_view invalid_type;        // found, expected
  std::string_view invalid_value;       // found, expected
  std::string_view unknown_field;       // key, accepted keys (one_of list)
  std::string_view unknown_field_none;  // key; for a record without fields
  std::string_view unknown_variant;     // text, accepted names (one_of list)
  std::string_view unknown_variant_none;
  std::string_view duplicate_field;     // key
  std::string_view missing_field;       // key
  // Arrays and objects nest at most this deep; opening one more level fails
  // with Syntax::RecursionLimitExceeded.
  int max_depth = 127;
  BomPolicy bom = BomPolicy::AsContent;
  ColumnUnit column = ColumnUnit::Byte;

  // The texts of the protobuf-JSON forms.
  static const Texts& standard();

  std::string_view text(Syntax s) const { return syntax[static_cast<std::size_t>(s)]; }
  // A copy with one syntax text replaced.
  Texts with(Syntax s, std::string_view text) const {
    Texts t = *this;
    t.syntax[static_cast<std::size_t>(s)] = text;
    return t;
  }
};

}  // namespace strict_json
