/*
 * Checks the Writer's compact output, string escaping and float texts, partly by reading the
 * output back with the Reader or nearest_float.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "strict_json/reader.hpp"
#include "strict_json/value.hpp"
#include "strict_json/writer.hpp"

namespace strict_json {
namespace {

// No comma or colon is written by hand: the Writer has to place them, also around the empty object
// and array. integer_string puts the number in quotes.
TEST(Writer, WritesCompactText) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.integer_string(-5);
  w.key("b");
  w.begin_array();
  w.integer(1);
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("c");
  w.floating(1.5f);
  w.end_object();
  EXPECT_EQ(out, R"({"a":"-5","b":[1,true,null,{},[]],"c":1.5})");
}

TEST(Writer, EscapesStrings) {
  std::string out;
  // '/', 0x7F and the two bytes of "é" must come through unchanged.
  append_string(out, "q\"b\\/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9");
  EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"");
}

TEST(Writer, ReplacesIllFormedUtf8SoTheTextReadsBack) {
  std::string out;
  // The literal is split because a hex escape would swallow the following "b" or "c" as further
  // digits. The length 9 counts all bytes.
  append_string(out, std::string("a\xFF"
                                 "b\xE2\x82"
                                 "c\xED\xA0\x80",
                                 9));
  // 0xFF and the cut-off pair E2 82 give one replacement each, while the encoded surrogate ED A0
  // 80 gives one for each of its three bytes.
  EXPECT_EQ(out,
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  Reader r(out);
  EXPECT_TRUE(r.read_string("a string"));
}

TEST(FloatText, ShortestRoundTripInPlainOrExponentNotation) {
  struct C {
    float value;
    std::string text;
  };
  // Covers both switches to exponent form, between 1e12 and 1e13 and between 1e-6 and 1e-7, as
  // well as the largest float and the smallest subnormal.
  const std::vector<C> cases = {
      {0.0f, "0.0"},       {-0.0f, "-0.0"},         {1.0f, "1.0"},
      {1.5f, "1.5"},       {0.1f, "0.1"},           {-2.25f, "-2.25"},
      {100.0f, "100.0"},   {123456.7f, "123456.7"}, {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},     {1e20f, "1e20"},         {3.4028235e38f, "3.4028235e38"},
      {0.001f, "0.001"},   {1e-6f, "0.000001"},     {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"}, {1e-45f, "1e-45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.value), c.text);
    // Reading the text back must give the same float, which shows that no needed digit was
    // dropped.
    EXPECT_EQ(nearest_float(c.text), c.value) << c.text;
  }
  std::string out;
  Writer w(out);
  w.begin_array();
  w.floating(std::numeric_limits<float>::quiet_NaN());
  w.floating(std::numeric_limits<float>::infinity());
  w.end_array();
  EXPECT_EQ(out, "[null,null]");
}

TEST(FloatText, NearestFloatSaturates) {
  EXPECT_EQ(nearest_float("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(nearest_float("-1e39"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(nearest_float("1e-50"), 0.0f);
  // Zero equals negative zero, so the kept sign needs its own check.
  EXPECT_TRUE(std::signbit(nearest_float("-1e-50")));
  // 2^24+1 lies halfway between two floats and goes to the even one, 16777216.
  EXPECT_EQ(nearest_float("16777217"), 16777216.0f);
}

}  // namespace
}  // namespace strict_json
