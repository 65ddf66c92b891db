#include "lockdown_windows/paths.hpp"

namespace lockdown_windows::paths {

namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }
bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The length of the component that starts at `i`.
std::size_t component_end(std::u16string_view path, std::size_t i) {
  while (i < path.size() && !is_separator(path[i])) ++i;
  return i;
}

// "\\server\share", "\\?\x" or "\\.\x": the text of the prefix.
std::size_t double_separator_prefix(std::u16string_view path) {
  std::size_t first = component_end(path, 2);
  if (path.size() > 3 && (path[2] == u'?' || path[2] == u'.') && first == 3) {
    return component_end(path, std::min(path.size(), std::size_t{4}));
  }
  if (first >= path.size()) return first;
  return component_end(path, first + 1);
}

}  // namespace

PathParts parse_path(std::u16string_view path) {
  PathParts out;
  std::size_t i = 0;
  if (path.size() >= 2 && is_letter(path[0]) && path[1] == u':') {
    char16_t drive = path[0] >= u'a' ? static_cast<char16_t>(path[0] - 32) : path[0];
    out.prefix = {drive, u':'};
    i = 2;
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    i = double_separator_prefix(path);
    out.prefix = std::u16string(path.substr(0, i));
    for (auto& c : out.prefix)
      if (c == u'/') c = u'\\';
    out.has_root = true;
  }
  if (i < path.size() && is_separator(path[i])) out.has_root = true;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    std::size_t end = component_end(path, i);
    auto name = path.substr(i, end - i);
    if (!name.empty() && name != u".") out.names.emplace_back(name);
    i = end;
  }
  return out;
}

bool is_absolute(std::u16string_view path) {
  auto parts = parse_path(path);
  return !parts.prefix.empty() && parts.has_root;
}

bool same_path(std::u16string_view a, std::u16string_view b) { return parse_path(a) == parse_path(b); }

bool starts_with(std::u16string_view path, std::u16string_view prefix) {
  auto p = parse_path(path), q = parse_path(prefix);
  if (p.prefix != q.prefix || p.has_root != q.has_root || q.names.size() > p.names.size()) return false;
  for (std::size_t i = 0; i < q.names.size(); ++i)
    if (p.names[i] != q.names[i]) return false;
  return true;
}

}  // namespace lockdown_windows::paths
