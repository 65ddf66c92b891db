// Label wildcard patterns and the URL patterns of remote grants.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.hpp"

namespace shell {

// A glob over labels: "*" any run of characters, "?" one character, every
// other character itself; letter case counts.
class WildcardPattern {
 public:
  static Result<WildcardPattern> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The parts of an absolute URL that the access check looks at.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, brackets kept for IPv6
  std::string port;    // empty when absent
  std::string path;    // "/" when empty
};
std::optional<UrlParts> split_url(std::string_view url);

// A URL pattern of the form scheme://host[:port][/path], each part a
// wildcard pattern; query and fragment are not part of the test. A missing
// or empty path matches every path.
class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view pattern);
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  WildcardPattern scheme_, host_, port_, path_;
  bool any_port_ = true;
  bool any_path_ = true;
};

}  // namespace shell
