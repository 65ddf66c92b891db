/*
 * Supplies the default wording of reader errors: one text per Syntax code, plus format patterns
 * for position, type and field errors. The table is built once and shared read-only; callers that
 * need other wording change a copy.
 */
#include "strict_json/texts.hpp"

namespace strict_json {

namespace {

Texts make_standard() {
  Texts t;
  // The enumerator's number is the index, so the order of the calls below does not matter, but a
  // Syntax code without a call gets no text here.
  auto set = [&t](Syntax s, std::string_view text) { t.syntax[static_cast<std::size_t>(s)] = text; };
  set(Syntax::EofWhileParsingList, "EOF while parsing a list");
  set(Syntax::EofWhileParsingObject, "EOF while parsing an object");
  set(Syntax::EofWhileParsingString, "EOF while parsing a string");
  set(Syntax::EofWhileParsingValue, "EOF while parsing a value");
  set(Syntax::ExpectedColon, "expected `:`");
  set(Syntax::ExpectedListCommaOrEnd, "expected `,` or `]`");
  set(Syntax::ExpectedObjectCommaOrEnd, "expected `,` or `}`");
  set(Syntax::ExpectedSomeIdent, "expected ident");
  set(Syntax::ExpectedSomeValue, "expected value");
  set(Syntax::ExpectedDoubleQuote, "expected `\"`");
  set(Syntax::InvalidEscape, "invalid escape");
  set(Syntax::InvalidNumber, "invalid number");
  set(Syntax::NumberOutOfRange, "number out of range");
  set(Syntax::InvalidUnicodeCodePoint, "invalid unicode code point");
  set(Syntax::ControlCharacterWhileParsingString, "control character (\\u0000-\\u001F) found while parsing a string");
  set(Syntax::KeyMustBeAString, "key must be a string");
  set(Syntax::LoneLeadingSurrogateInHexEscape, "lone leading surrogate in hex escape");
  set(Syntax::TrailingComma, "trailing comma");
  set(Syntax::TrailingCharacters, "trailing characters");
  set(Syntax::UnexpectedEndOfHexEscape, "unexpected end of hex escape");
  set(Syntax::RecursionLimitExceeded, "recursion limit exceeded");
  set(Syntax::ByteOrderMark, "unexpected byte-order mark");
  // Starts with a blank because it directly follows the message; line comes first, then column.
  t.position_suffix = " at line {} column {}";
  t.invalid_type = "invalid type: {}, expected {}";
  t.invalid_value = "invalid value: {}, expected {}";
  // The second placeholder has no backticks, as it takes a ready-made list such as "`a` or `b`".
  t.unknown_field = "unknown field `{}`, expected {}";
  // Used when no names are accepted, so there is only one placeholder.
  t.unknown_field_none = "unknown field `{}`, there are no fields";
  t.unknown_variant = "unknown variant `{}`, expected {}";
  t.unknown_variant_none = "unknown variant `{}`, there are no variants";
  t.duplicate_field = "duplicate field `{}`";
  t.missing_field = "missing field `{}`";
  return t;
}

}  // namespace

const Texts& Texts::standard() {
  // Built on the first call, which C++ makes thread-safe; the reference stays valid until static
  // objects are destroyed.
  static const Texts texts = make_standard();
  return texts;
}

}  // namespace strict_json
