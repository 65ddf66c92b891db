/*
 * Checks the Reader through the exact texts and positions of its errors, and through the values it
 * returns. Syntax tests run whole documents through scan; the others call single read methods on a
 * fresh Reader, without begin_document. Between them they fix the nesting limit, the replaceable
 * wording, number classification, the callback protocol for objects and lists, and how accepted
 * names are listed.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "strict_json/reader.hpp"

namespace strict_json {
namespace {

// Reads one whole document of any value; gives the error text or "ok".
std::string scan(std::string_view text, const Texts& texts = Texts::standard()) {
  // The three steps must run in this order; the first to fail supplies the text. Leftover input
  // shows up only in end_document.
  Reader r(text, texts);
  if (auto s = r.begin_document(); !s) return s.error().text();
  auto v = r.read_value();
  if (!v) return v.error().text();
  if (auto s = r.end_document(); !s) return s.error().text();
  return "ok";
}

struct Case {
  std::string input;
  std::string expected;
};

// Columns start at 1 and count bytes here. At end of input the column is the number of bytes read,
// so "[1,2" gives 4 and empty input 0. A newline restarts the count: the x after two blanks on the
// third line is column 3. Invalid UTF-8 in a string is expected at the closing quote, not at the
// bad byte.
TEST(ReaderSyntax, ReportsTheFirstErrorWithItsPosition) {
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[,]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  // All cases share this line, so the input is printed to tell failures apart.
  for (const auto& c : cases) EXPECT_EQ(scan(c.input), c.expected) << "input: " << c.input;
}

// The last number is 2^64, one too large for an unsigned 64-bit integer, yet still valid JSON.
TEST(ReaderSyntax, AcceptsValidDocuments) {
  for (std::string text :
       {"null", " true ", "[]", "{}", "[1, -2, 3.5e-3, \"x\"]", "{\"a\": {\"b\": [null, false]}}\r\n\t",
        "\"\\ud83d\\ude00\"", "-0", "18446744073709551616"}) {
    EXPECT_EQ(scan(text), "ok") << text;
  }
}

TEST(ReaderSyntax, NestsAtMost127Levels) {
  // 127 open brackets are the deepest accepted nesting; the 128th is refused at its own column.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(scan(ok), "ok");
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(scan(deep), "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails the same way and does not exhaust the stack.
  EXPECT_EQ(scan(std::string(1'000'000, '{')), "key must be a string at line 1 column 2");
  // Braces alone already fail at the second byte for want of a key, so this is the input that
  // reaches the limit.
  EXPECT_EQ(scan(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(ReaderSyntax, FamiliesSupplyTheirOwnTexts) {
  // with gives a changed copy, so the shared standard texts stay as they are for other tests.
  Texts texts = Texts::standard().with(Syntax::TrailingCharacters, "junk after document");
  texts.position_suffix = " (line {}, column {})";
  // Two levels pass, and the third bracket is refused at column 3.
  texts.max_depth = 2;
  // Refuse gives the mark its own error, while the standard texts above report "expected value"
  // for it.
  texts.bom = BomPolicy::Refuse;
  // In the case with "é", x is the sixth character but the seventh byte, so column 6 shows that
  // characters are counted.
  texts.column = ColumnUnit::Character;
  EXPECT_EQ(scan("[] x", texts), "junk after document (line 1, column 4)");
  EXPECT_EQ(scan("[[]]", texts), "ok");
  EXPECT_EQ(scan("[[[]]]", texts), "recursion limit exceeded (line 1, column 3)");
  EXPECT_EQ(scan("\xEF\xBB\xBF[]", texts), "unexpected byte-order mark (line 1, column 1)");
  // Columns counted in characters: "é" is one.
  EXPECT_EQ(scan("[\"\xC3\xA9\" x]", texts), "expected `,` or `]` (line 1, column 6)");
  texts.bom = BomPolicy::Skip;
  EXPECT_EQ(scan("\xEF\xBB\xBF[]", texts), "ok");
}

TEST(ReaderStrings, DecodesEscapes) {
  Reader r(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00")");
  auto s = r.read_string("a string");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(ReaderNumbers, ClassifiesAsWritten) {
  struct N {
    std::string text;
    Number::Kind kind;
    double value;
  };
  // The integer cases sit on the limits: 2^64-1 is Unsigned and 2^64 is Float; -2^63 is Signed and
  // one less is Float. A fraction or exponent makes a Float even of a whole number, as in 5.0 and
  // 1e2. 1e-400 underflows to 0, whereas 1e400 is an error.
  const std::vector<N> cases = {
      {"0", Number::Kind::Unsigned, 0},
      {"18446744073709551615", Number::Kind::Unsigned, 18446744073709551615.0},
      {"18446744073709551616", Number::Kind::Float, 18446744073709551616.0},
      {"-9223372036854775808", Number::Kind::Signed, -9223372036854775808.0},
      {"-9223372036854775809", Number::Kind::Float, -9223372036854775809.0},
      {"5.0", Number::Kind::Float, 5.0},
      {"1e2", Number::Kind::Float, 100},
      {"1e-400", Number::Kind::Float, 0},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto v = r.read_value();
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    ASSERT_EQ(v->kind, Value::Kind::Number);
    EXPECT_EQ(v->number.kind, c.kind) << c.text;
    // The source spelling is kept beside the converted value.
    EXPECT_EQ(v->number.text, c.text);
    // For integers f is not compared; only their kind and text are checked in this loop.
    if (c.kind == Number::Kind::Float) {
      EXPECT_EQ(v->number.f, c.value) << c.text;
    }
  }
  // Checks the integer itself, exactly, at the lowest value that fits.
  Reader r("-9223372036854775808");
  EXPECT_EQ(r.read_value()->number.i, INT64_MIN);
}

// A scalar is read to its end before the error is placed, so the column equals its length.
// Containers are left unread, hence column 0.
TEST(ReaderValues, InvalidTypeNamesWhatWasFound) {
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected a string at line 1 column 2"},
      {"-12", "invalid type: integer `-12`, expected a string at line 1 column 3"},
      {"1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 3"},
      {"1e20", "invalid type: floating point `1e20`, expected a string at line 1 column 4"},
      {"5.0", "invalid type: floating point `5.0`, expected a string at line 1 column 3"},
      {"[1]", "invalid type: sequence, expected a string at line 1 column 0"},
      {"{}", "invalid type: map, expected a string at line 1 column 0"},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    auto s = r.read_string("a string");
    ASSERT_FALSE(s) << c.input;
    EXPECT_EQ(s.error().text(), c.expected);
  }
  Reader r("\"x\"");
  auto b = r.read_bool("a boolean");
  ASSERT_FALSE(b);
  // The string is shown in quotes, and column 3 counts both of them.
  EXPECT_EQ(b.error().text(), "invalid type: string \"x\", expected a boolean at line 1 column 3");
}

TEST(ReaderValues, ScalarRefusesContainersAtTheirBracket) {
  Reader r("[1, 2]");
  auto v = r.read_scalar("an id");
  ASSERT_FALSE(v);
  // read_scalar eats the bracket before it refuses, so the column is 1, where read_string gives 0.
  EXPECT_EQ(v.error().text(), "invalid type: sequence, expected an id at line 1 column 1");
}

TEST(ReaderObjects, ReadsMembersAndPositionsLateErrorsAfterTheObject) {
  std::vector<std::string> keys;
  std::size_t elements = 0;
  Reader r(R"({"a": 1, "b": [true, null]})");
  // Drops the value but passes on a read error, in the Status form the callbacks must return.
  auto skip = [&]() -> Status {
    if (auto v = r.read_value(); !v) return std::unexpected(v.error());
    return {};
  };
  // read_members supplies only the key; the callback must consume the colon and the value itself.
  auto s = r.read_members("struct T", [&](std::string_view key) -> Status {
    keys.emplace_back(key);
    if (auto c = r.object_colon(); !c) return c;
    // Uses the stored copy, which does not depend on the key view once reading has gone on.
    if (keys.back() == "b")
      return r.read_elements("a list", [&]() -> Status {
        ++elements;
        return skip();
      });
    return skip();
  });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(elements, 2u);

  Reader stopped(R"({"a": 1, "b": 2})");
  // The callback fails at the first key, so "b" is not reached and its error comes back through
  // read_members.
  auto t = stopped.read_members("struct T", [&](std::string_view key) -> Status {
    return std::unexpected(stopped.unknown_field(key, std::array{"c"}));
  });
  ASSERT_FALSE(t);
  // Compares message(), which leaves out the position that text() adds.
  EXPECT_EQ(t.error().message(), "unknown field `a`, expected `c`");

  Reader missing(R"({"a": 1})");
  auto m = missing.read_object("struct T", [&](Reader& in) -> Status {
    bool first = true;
    while (auto key = in.next_key(first)) {
      // No key means the closing brace was reached, and only then is "b" known to be missing. The
      // error is expected at column 8, the brace itself.
      if (!*key) return std::unexpected(in.missing_field("b"));
      (void)in.object_colon();
      (void)in.read_value();
    }
    return {};
  });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "missing field `b` at line 1 column 8");

  Reader seq("[]");
  // The callback would succeed, so the error can come only from read_object seeing an array.
  auto q = seq.read_object("struct T", [](Reader&) -> Status { return {}; });
  EXPECT_EQ(q.error().text(), "invalid type: sequence, expected struct T at line 1 column 2");
}

TEST(ReaderErrors, ListsAcceptedSpellings) {
  Reader r("");
  // The number of names picks the wording: none, one, two joined by "or", or "one of" for three.
  std::vector<std::string_view> one = {"a"}, two = {"a", "b"}, three = {"a", "b", "c"}, none;
  // These errors come straight from the Reader, and text() shows no position; the missing field
  // above gained one on its way through read_object.
  EXPECT_EQ(r.unknown_field("x", one).text(), "unknown field `x`, expected `a`");
  EXPECT_EQ(r.unknown_field("x", two).text(), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(r.unknown_field("x", three).text(), "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(r.unknown_field("x", none).text(), "unknown field `x`, there are no fields");
  EXPECT_EQ(r.unknown_variant("X", three).text(), "unknown variant `X`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(r.duplicate_field("id").text(), "duplicate field `id`");
}

}  // namespace
}  // namespace strict_json
