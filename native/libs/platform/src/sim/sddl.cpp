/*
 * Checks a security descriptor text and, if it passes, returns its characters as bytes without
 * translating them to a binary form. The text is cut into components at a letter and colon outside
 * parentheses; owner and group must be a SID, the two ACL kinds a run of flags followed by ACEs.
 * The first part that fails rejects the whole text.
 */
#include "sim/sddl.hpp"

#include <array>
#include <cctype>
#include <string>

#include "sim/sid_format.hpp"

namespace platform::sim {

namespace {

constexpr std::array<std::string_view, 28> kSidAliases = {"AN", "AO", "AU", "BA", "BG", "BO", "BU", "CA", "CG", "CO",
                                                          "DA", "DG", "DU", "EA", "ED", "IU", "LA", "LG", "LS", "NO",
                                                          "NS", "NU", "PO", "PS", "PU", "RC", "SY", "WD"};
constexpr std::array<std::string_view, 10> kAceTypes = {"A", "D", "OA", "OD", "AU", "AL", "OU", "OL", "ML", "SP"};
constexpr std::array<std::string_view, 25> kRights = {"GA", "GR", "GW", "GX", "RC", "SD", "WD", "WO", "RP",
                                                      "WP", "CC", "DC", "LC", "SW", "LO", "DT", "CR", "FA",
                                                      "FR", "FW", "FX", "KA", "KR", "KW", "KX"};
constexpr std::array<std::string_view, 8> kAceFlags = {"CI", "OI", "NP", "IO", "ID", "SA", "FA", "TP"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  for (auto v : set)
    if (v == s) return true;
  return false;
}

// A string of two-letter codes from `set`.
template <std::size_t N>
bool code_pairs(std::string_view s, const std::array<std::string_view, N>& set) {
  // An odd length cannot be made of pairs. An empty text passes, so an ACE may leave its flags or
  // rights blank.
  if (s.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < s.size(); i += 2)
    if (!one_of(s.substr(i, 2), set)) return false;
  return true;
}

bool valid_sid(std::string_view s) {
  if (one_of(s, kSidAliases)) return true;
  return sid_from_text(s).has_value();
}

bool valid_rights(std::string_view s) {
  // A bare "0x" is too short for this branch and then fails as a code pair.
  if (s.size() > 2 && s.substr(0, 2) == "0x") {
    for (char c : s.substr(2))
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
  }
  return code_pairs(s, kRights);
}

// "(type;flags;rights;object;inherit;sid)"
bool valid_ace(std::string_view ace) {
  // Empty fields are kept, because the position gives a field its meaning: "A;;FA;;;SY" yields six
  // parts, with the SID at index 5.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto end = ace.find(';', start);
    parts.push_back(ace.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() != 6 && parts.size() != 7) return false;
  return one_of(parts[0], kAceTypes) && code_pairs(parts[1], kAceFlags) && valid_rights(parts[2]) &&
         valid_sid(parts[5]);
}

// "P", "AI", "AR" flags, then ACEs in parentheses.
bool valid_acl(std::string_view acl) {
  // Flags may come only before the first ACE. In "PAI(A;;FA;;;SY)" the index moves from 0 to 1 to
  // 3 and then meets the parenthesis. An empty ACL is valid.
  std::size_t i = 0;
  while (i < acl.size() && acl[i] != '(') {
    if (acl[i] == 'P') {
      ++i;
    } else if (acl.substr(i, 2) == "AI" || acl.substr(i, 2) == "AR") {
      i += 2;
    } else {
      return false;
    }
  }
  while (i < acl.size()) {
    if (acl[i] != '(') return false;
    auto close = acl.find(')', i);
    if (close == std::string_view::npos || !valid_ace(acl.substr(i + 1, close - i - 1))) return false;
    i = close + 1;
  }
  return true;
}

// The bounds test comes first so that s[i + 1] is never read past the end.
bool is_component_start(std::string_view s, std::size_t i) {
  return i + 1 < s.size() && s[i + 1] == ':' && (s[i] == 'O' || s[i] == 'G' || s[i] == 'D' || s[i] == 'S');
}

}  // namespace

std::optional<std::vector<std::byte>> security_descriptor_from_sddl_text(std::string_view sddl) {
  if (sddl.empty() || !is_component_start(sddl, 0)) return std::nullopt;
  std::size_t i = 0;
  while (i < sddl.size()) {
    if (!is_component_start(sddl, i)) return std::nullopt;
    char kind = sddl[i];
    std::size_t body = i + 2;
    std::size_t end = body;
    int depth = 0;
    // In "O:BAG:SY" the owner's body starts at 2 and ends at 4, where "G:" begins, giving "BA".
    // Inside parentheses a letter and colon belong to the ACE, so depth must be back at 0 before a
    // component can end.
    while (end < sddl.size() && (depth > 0 || !is_component_start(sddl, end))) {
      if (sddl[end] == '(') ++depth;
      if (sddl[end] == ')') --depth;
      ++end;
    }
    auto part = sddl.substr(body, end - body);
    bool ok = (kind == 'O' || kind == 'G') ? valid_sid(part) : valid_acl(part);
    if (!ok) return std::nullopt;
    i = end;
  }
  // One byte per character and no terminator, so the size equals the text length.
  std::vector<std::byte> out;
  for (char c : sddl) out.push_back(static_cast<std::byte>(c));
  return out;
}

}  // namespace platform::sim
