/*
 * Tables of inputs and expected results pin down how labels and URLs are matched against patterns
 * and how a path's extension picks its MIME type. A pattern is compiled first and then asked about
 * candidates. Compiling can fail, so the rows that dereference the result at once depend on their
 * pattern being valid. The expectations are non-fatal and print their input, so one run reports
 * each row that went wrong.
 */
#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/patterns.hpp"

namespace {

TEST(Patterns, LabelWildcards) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // A pattern has to cover the whole label, and case counts. A star may stand for nothing, yet
  // "tool-*" still needs its hyphen. For "a*b*c" the label "aXbYbZc" passes because a star can
  // absorb the extra b, while "aXbY" has no c left for the end.
  for (auto c : std::vector<Case>{{"main", "main", true},
                                  {"main", "Main", false},
                                  {"main", "main2", false},
                                  {"*", "", true},
                                  {"*", "anything", true},
                                  {"tool-*", "tool-1", true},
                                  {"tool-*", "tool", false},
                                  {"t?ol", "tool", true},
                                  {"*-view", "a-b-view", true},
                                  {"a*b*c", "aXbYbZc", true},
                                  {"a*b*c", "aXbY", false}})
    EXPECT_EQ(shell::WildcardPattern::compile(c.pattern)->matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
}

TEST(Patterns, RemoteUrlPatterns) {
  auto https = *shell::UrlPattern::compile("https://*");
  for (const char* yes : {"https://example.org", "https://example.org/a/b?c=d#e", "HTTPS://Example.ORG:8443/x",
                          "https://user:pw@example.org/"})
    EXPECT_TRUE(https.matches(yes)) << yes;
  for (const char* no : {"http://example.org/", "halvarin-app://localhost/index.html", "about:blank", "", "https"})
    EXPECT_FALSE(https.matches(no)) << no;
  auto exact = *shell::UrlPattern::compile("https://*.example.org/exam/*");
  EXPECT_TRUE(exact.matches("https://tools.example.org/exam/1"));
  EXPECT_FALSE(exact.matches("https://tools.example.org/other"));
  EXPECT_FALSE(exact.matches("https://example.com/exam/1"));
  // Text without a scheme is already refused when it is compiled, instead of giving a pattern that
  // matches nothing.
  EXPECT_FALSE(shell::UrlPattern::compile("no scheme"));
}

// Only the last path component counts: the dot in "/dir.d/file" belongs to a folder, so the path
// gets the fallback type.
TEST(Patterns, MimeTypesByExtension) {
  for (auto [path, type] : std::vector<std::pair<const char*, const char*>>{{"/a.js", "text/javascript"},
                                                                            {"/a.mjs", "text/javascript"},
                                                                            {"/A.JS", "text/javascript"},
                                                                            {"/index.html", "text/html"},
                                                                            {"/f.woff2", "font/woff2"},
                                                                            {"/i.svg", "image/svg+xml"},
                                                                            {"/x.wasm", "application/wasm"},
                                                                            {"/dir.d/file", "application/octet-stream"},
                                                                            {"/noext", "application/octet-stream"}})
    EXPECT_EQ(shell::mime_type_for(path), type) << path;
}

}  // namespace
