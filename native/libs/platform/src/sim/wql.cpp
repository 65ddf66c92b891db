/*
 * Turns query text into a WqlQuery in a single pass from left to right, without backtracking.
 * Lexer cuts the text into tokens on demand, and parse_wql holds one token ahead in `t` to decide
 * which clause follows. Keywords are not a token kind of their own: they arrive as words and are
 * recognised by keyword() where the grammar expects them. Any mismatch ends the parse with
 * nothing, so callers never see a half-filled query.
 */
#include "sim/wql.hpp"

#include <cctype>

namespace platform::sim {

namespace {

struct Token {
  enum Kind { Word, Number, Text, Symbol, End } kind;
  std::string text;
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Two outcomes must be kept apart: an End token means the text is used up, while nullopt means a
  // character that starts no token, or an unclosed quote. Callers test for nullopt before they
  // look at the token.
  std::optional<Token> next() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    if (i_ >= s_.size()) return Token{Token::End, {}};
    char c = s_[i_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t start = i_;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
      return Token{Token::Word, std::string(s_.substr(start, i_ - start))};
    }
    // A minus sign belongs to the number, so "-12" is one token.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      std::size_t start = i_++;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      return Token{Token::Number, std::string(s_.substr(start, i_ - start))};
    }
    if (c == '"' || c == '\'') return quoted(c);
    if (c == ',' || c == '=' || c == '*') {
      ++i_;
      return Token{Token::Symbol, std::string(1, c)};
    }
    return std::nullopt;
  }

 private:
  // Reads up to the quote character that opened the text, so the other kind may appear inside. A
  // backslash is dropped and the character after it is taken literally: 'a\'b' gives a'b.
  std::optional<Token> quoted(char quote) {
    std::string out;
    for (++i_; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        out += s_[++i_];
      } else if (c == quote) {
        ++i_;
        return Token{Token::Text, out};
      } else {
        out += c;
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// `word` must be given in upper case, because only the token is folded: "select" matches "SELECT".
bool keyword(const Token& t, std::string_view word) {
  if (t.kind != Token::Word || t.text.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(t.text[i])) != word[i]) return false;
  return true;
}

}  // namespace

std::optional<WqlQuery> parse_wql(std::string_view text) {
  Lexer lex(text);
  auto t = lex.next();
  if (!t || !keyword(*t, "SELECT")) return std::nullopt;
  WqlQuery q;
  t = lex.next();
  if (t && t->kind == Token::Symbol && t->text == "*") {
    t = lex.next();
  } else {
    while (t && t->kind == Token::Word && !keyword(*t, "FROM")) {
      q.properties.push_back(t->text);
      t = lex.next();
      if (t && t->kind == Token::Symbol && t->text == ",") t = lex.next();
    }
    // "SELECT FROM X" must fail here, since an empty list would otherwise be read as "*".
    if (q.properties.empty()) return std::nullopt;
  }
  if (!t || !keyword(*t, "FROM")) return std::nullopt;
  t = lex.next();
  if (!t || t->kind != Token::Word) return std::nullopt;
  q.class_name = t->text;
  t = lex.next();
  if (t && keyword(*t, "WHERE")) {
    do {
      auto property = lex.next();
      auto equals = lex.next();
      auto value = lex.next();
      if (!property || property->kind != Token::Word || !equals || equals->text != "=" || !value) return std::nullopt;
      // The zero is a placeholder; each branch below either replaces it or rejects the query.
      WqlCondition c{property->text, std::int64_t{0}};
      if (value->kind == Token::Number) {
        c.value = std::stoll(value->text);
      } else if (value->kind == Token::Text) {
        c.value = value->text;
      } else if (keyword(*value, "TRUE") || keyword(*value, "FALSE")) {
        c.value = keyword(*value, "TRUE");
      } else {
        return std::nullopt;
      }
      q.conditions.push_back(std::move(c));
      t = lex.next();
    } while (t && keyword(*t, "AND"));
  }
  // Whatever follows the last clause rejects the query: in "SELECT * FROM A B" the word B is still
  // in `t`.
  if (!t || t->kind != Token::End) return std::nullopt;
  return q;
}

}  // namespace platform::sim
