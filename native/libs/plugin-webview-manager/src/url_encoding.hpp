// Percent-encoding sets of the URL standard and the helpers both the parser
// and the host parser use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plugin_webview_manager::url_detail {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls, DEL and all bytes of multi-byte UTF-8 characters are in each set. Query, SpecialQuery,
// Path and Userinfo each extend the one before, while Fragment stands apart: it has the backquote
// but not "#". The percent sign is in none of them, so existing escapes such as "%20" are not
// encoded twice.
inline bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::C0Control) return false;
  if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
         c == '^' || c == '|';
}

// Writes the two hex digits in upper case: a space, 0x20, becomes "%20" where the set contains it,
// and a two-byte character becomes two escapes.
inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out += char(c);
    return;
  }
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

inline void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  for (unsigned char c : s) append_encoded(out, c, set);
}

inline bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Valid only for characters that is_hex accepts; others fall through to the last line and give a
// meaningless number.
inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

inline bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

}  // namespace plugin_webview_manager::url_detail
