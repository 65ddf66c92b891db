// Windows paths compared as paths: component by component, "/" and "\" both
// separating, empty and "." components dropped, the drive letter without
// regard to case and every other component exactly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lockdown_windows::paths {

struct PathParts {
  std::u16string prefix;  // "C:" (drive letter upper-cased), "\\server\share", "\\?\..." or empty
  bool has_root = false;  // a separator after the prefix
  std::vector<std::u16string> names;
  friend bool operator==(const PathParts&, const PathParts&) = default;
};

PathParts parse_path(std::u16string_view path);

// A drive, UNC or device prefix followed by a root.
bool is_absolute(std::u16string_view path);
bool same_path(std::u16string_view a, std::u16string_view b);
// Whether `prefix`'s components begin `path`'s.
bool starts_with(std::u16string_view path, std::u16string_view prefix);

}  // namespace lockdown_windows::paths
