/*
 * Parses semantic version text strictly and writes it back. The parser cuts the optional parts off
 * the end first, build metadata and then pre-release, and must be left with exactly three dotted
 * numbers; any violation gives nullopt.
 */
#include "shell/context.hpp"

#include <charconv>

#include <fmt/format.h>

namespace shell {
namespace {

// Accepts "0" but not "01", and refuses signs, trailing characters and values above 64 bits.
std::optional<std::uint64_t> numeric_identifier(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Each part between dots needs at least one letter, digit or hyphen: "alpha.1" passes, "a..b" and
// "a." do not.
bool valid_dotted(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string SemanticVersion::text() const {
  std::string t = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) t += "-" + pre_release;
  if (!build_metadata.empty()) t += "+" + build_metadata;
  return t;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  // The plus must be looked for before the dash, because metadata may hold dashes: "1.2.3+a-b" has
  // no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build_metadata = std::string(text.substr(plus + 1));
    if (!valid_dotted(v.build_metadata)) return std::nullopt;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_dotted(v.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = numeric_identifier(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return v;
}

}  // namespace shell
