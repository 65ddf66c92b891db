// Structure, errors and positions of the reader. Strings and numbers are in
// reader_tokens.cpp.
#include "strict_json/reader.hpp"

#include <algorithm>

namespace strict_json {

// The table is kept by address, here and in messages_, so it must outlive the reader. The depth
// counter starts one above the limit because enter_nested fails on reaching zero: with a limit of
// 127 it starts at 128, the 127th opening leaves 1 and the 128th fails.
Reader::Reader(std::string_view input, const Texts& texts)

    : input_(input), texts_(&texts), messages_(texts), remaining_depth_(texts.max_depth + 1) {}

Status Reader::begin_document() {
  if (index_ != 0 || !input_.starts_with("\xEF\xBB\xBF")) return {};
  switch (texts_->bom) {
    case BomPolicy::AsContent: return {};
    case BomPolicy::Skip: index_ = 3; return {};
    case BomPolicy::Refuse: return std::unexpected(peek_error(Syntax::ByteOrderMark));
  }
  return {};
}

Status Reader::end_document() {
  if (skip_blanks()) return std::unexpected(peek_error(Syntax::TrailingCharacters));
  return {};
}

std::optional<unsigned char> Reader::skip_blanks() {
  while (index_ < input_.size()) {
    char c = input_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return std::nullopt;
}

Position Reader::position_of(std::size_t index) const {
  index = std::min(index, input_.size());
  std::string_view before = input_.substr(0, index);
  std::size_t nl = before.rfind('\n');
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  std::size_t column = index - line_start;
  if (texts_->column == ColumnUnit::Character) {
    column = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte character
    // adds one column.
    for (std::size_t i = line_start; i < index; ++i)
      if ((static_cast<unsigned char>(input_[i]) & 0xC0) != 0x80) ++column;
  }
  return {line, column};
}

Error Reader::error(Syntax s) const {
  Error e(std::string(texts_->text(s)), texts_->position_suffix);
  e.set_position(position_of(index_));
  return e;
}

Error Reader::peek_error(Syntax s) const {
  Error e(std::string(texts_->text(s)), texts_->position_suffix);
  // The character looked at is not taken yet, so one is added to name its column; at the end of
  // input the position stays there.
  e.set_position(position_of(std::min(index_ + 1, input_.size())));
  return e;
}

void Reader::fix(Error& e) const {
  // A position already set is kept, so the innermost one survives while the error passes out
  // through enclosing values.
  if (!e.positioned()) e.set_position(position_of(index_));
}

Status Reader::enter_nested() {
  if (--remaining_depth_ == 0) {
    // The refused level is given back here, because read_object and read_array return at once
    // without calling leave_nested.
    ++remaining_depth_;
    return std::unexpected(peek_error(Syntax::RecursionLimitExceeded));
  }
  return {};
}

Expected<bool> Reader::has_next_element(bool& first) {
  auto peeked = skip_blanks();
  if (!peeked) return std::unexpected(peek_error(Syntax::EofWhileParsingList));
  // The bracket is left in place for end_array to take.
  if (*peeked == ']') return false;
  if (*peeked == ',' && !first) {
    eat();
    peeked = skip_blanks();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(Syntax::ExpectedListCommaOrEnd));
  }
  if (!peeked) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  // Reached only after a comma, as in [1,]; an empty array has already returned false above.
  if (*peeked == ']') return std::unexpected(peek_error(Syntax::TrailingComma));
  return true;
}

Expected<std::optional<std::string_view>> Reader::next_key(bool& first) {
  auto peeked = skip_blanks();
  if (!peeked) return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
  if (*peeked == '}') return std::optional<std::string_view>();
  if (*peeked == ',' && !first) {
    eat();
    peeked = skip_blanks();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(Syntax::ExpectedObjectCommaOrEnd));
  }
  if (!peeked) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (*peeked == '}') return std::unexpected(peek_error(Syntax::TrailingComma));
  if (*peeked != '"') return std::unexpected(peek_error(Syntax::KeyMustBeAString));
  eat();
  auto key = parse_string();
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string_view>(*key);
}

Status Reader::object_colon() {
  auto peeked = skip_blanks();
  if (!peeked) return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
  if (*peeked != ':') return std::unexpected(peek_error(Syntax::ExpectedColon));
  eat();
  return {};
}

Status Reader::end_array() {
  auto peeked = skip_blanks();
  if (!peeked) return std::unexpected(peek_error(Syntax::EofWhileParsingList));
  if (*peeked == ']') {
    eat();
    return {};
  }
  if (*peeked == ',') {
    // The comma is taken to tell [1,] from [1,2]: the first is a trailing comma, the second is
    // reported as trailing characters at the 2.
    eat();
    auto next = skip_blanks();
    if (next && *next == ']') return std::unexpected(peek_error(Syntax::TrailingComma));
  }
  return std::unexpected(peek_error(Syntax::TrailingCharacters));
}

Status Reader::end_object() {
  auto peeked = skip_blanks();
  if (!peeked) return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
  if (*peeked == '}') {
    eat();
    return {};
  }
  if (*peeked == ',') return std::unexpected(peek_error(Syntax::TrailingComma));
  return std::unexpected(peek_error(Syntax::TrailingCharacters));
}

}  // namespace strict_json
