/*
 * Pins the text that base::debug produces: quoted strings with their escapes, then optionals,
 * lists, booleans, tuples and records, also nested in one another.
 */
#include "base/debug_text.hpp"

#include <gtest/gtest.h>

namespace {

struct Point {
  int x;
  std::optional<std::string> label;
};
// Stands in the namespace of Point, where argument-dependent lookup from base::debug::of finds it,
// also for the elements of a vector.
std::string debug_text(const Point& p) {
  return base::debug::Record("Point").field("x", p.x).field("label", p.label).finish();
}

// The NUL case passes its length, as a plain literal would end there. The bytes c2 85 form one
// control character and give one escape, while a printable non-ASCII letter stays as it is.
TEST(DebugText, QuotedEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::debug::quoted(c.in), c.out) << c.in;
}

TEST(DebugText, ValuesOptionalsListsAndRecords) {
  EXPECT_EQ(base::debug::of(std::optional<int>{}), "None");
  EXPECT_EQ(base::debug::of(std::optional<int>{3}), "Some(3)");
  EXPECT_EQ(base::debug::of(std::vector<std::string>{"a", "b"}), "[\"a\", \"b\"]");
  EXPECT_EQ(base::debug::of(std::vector<int>{}), "[]");
  EXPECT_EQ(base::debug::of(true), "true");
  EXPECT_EQ(base::debug::of(Point{1, "p"}), "Point { x: 1, label: Some(\"p\") }");
  EXPECT_EQ(base::debug::of(std::vector<Point>{{2, std::nullopt}}), "[Point { x: 2, label: None }]");
  // Without fields the braces go too.
  EXPECT_EQ(base::debug::Record("Empty").finish(), "Empty");
  EXPECT_EQ(base::debug::tuple("Some", 5), "Some(5)");
  EXPECT_EQ(base::debug::tuple("Pair", std::string("a"), 2), "Pair(\"a\", 2)");
}

}  // namespace
