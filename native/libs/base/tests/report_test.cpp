/*
 * Exercises base::Report and the Result helpers on a small two-layer parser: parse fails with a
 * ParseError, load wraps that in a ConfigError, and twice hands it on unchanged. The tests read
 * the frames back as text, by type and as attachments.
 */
#include "base/report.hpp"

#include <gtest/gtest.h>

namespace {

enum class ParseError { BadNumber, Empty };
std::string display(ParseError e) { return e == ParseError::BadNumber ? "invalid number" : "empty input"; }

enum class ConfigError { Load };
std::string display(ConfigError) { return "failed to load config"; }

base::Result<int, ParseError> parse(std::string_view s) {
  if (s.empty()) return base::fail(ParseError::Empty);
  if (s != "42") return base::fail(ParseError::BadNumber);
  return 42;
}

base::Result<int, ConfigError> load(std::string_view s) {
  auto r = parse(s);
  // The attachment goes on before the new context, so the joined text shows it between the context
  // and the original error.
  if (!r) return std::unexpected(std::move(r.error()).attach("line 3").change_context(ConfigError::Load));
  return *r;
}

base::Result<int, ParseError> twice(std::string_view s) {
  // On a failure HV_TRY returns the error from twice itself, so the multiplication only ever sees
  // a value.
  int v = HV_TRY(parse(s));
  return v * 2;
}

TEST(Report, TextFormsJoinFramesNewestFirst) {
  auto r = load("x");
  ASSERT_FALSE(r);
  const auto& rep = r.error();
  EXPECT_EQ(*rep, ConfigError::Load);
  EXPECT_EQ(rep.text(), "failed to load config: line 3: invalid number");
  // The plain text is the newest context alone; the alternate text adds the older error but leaves
  // out the attachment.
  EXPECT_EQ(rep.plain_text(), "failed to load config");
  EXPECT_EQ(rep.alternate_text(), "failed to load config: invalid number");
  ASSERT_NE(rep.find<ParseError>(), nullptr);
  EXPECT_EQ(*rep.find<ParseError>(), ParseError::BadNumber);
  EXPECT_EQ(rep.attachments(), std::vector<std::string>{"line 3"});
  EXPECT_NE(rep.debug_text().find("report_test.cpp"), std::string::npos);
}

TEST(Report, CopiesDoNotShareLaterFrames) {
  base::Report<ParseError> a(ParseError::Empty);
  auto b = a;
  // The attachment to the copy must not show up in `a`.
  b.attach("more");
  EXPECT_EQ(a.text(), "empty input");
  EXPECT_EQ(b.text(), "more: empty input");
}

TEST(Report, TryPropagatesAndUnwraps) {
  EXPECT_EQ(*twice("42"), 84);
  EXPECT_EQ(twice("").error().text(), "empty input");
  auto ctx = base::with_context(parse("1"), ConfigError::Load);
  EXPECT_EQ(ctx.error().text(), "failed to load config: invalid number");
  auto ok = base::with_context(parse("42"), ConfigError::Load);
  EXPECT_EQ(*ok, 42);
}

}  // namespace
