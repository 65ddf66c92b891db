// Host parsing: IPv6 in brackets, opaque hosts of other schemes, domains
// (percent-decoded, turned to ASCII, checked) and the IPv4 forms.
#include <unicode/uidna.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/scoped_handle.hpp"
#include "plugin_webview_manager/url.hpp"
#include "url_encoding.hpp"

namespace plugin_webview_manager {
namespace {

using namespace url_detail;
using HostResult = std::expected<ParsedHost, std::string>;

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Stricter than the check for opaque hosts. A percent sign left after decoding is refused, so
// neither a broken escape such as "a%zz" nor a decoded "%25" gets into a domain.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits have to lie within the text. An incomplete or invalid escape is copied
    // unchanged, and the percent sign then fails the domain check.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is an error, but a bare "0x" is not: the prefix is removed, no digits remain and
  // the value is 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (unsigned char c : s) {
    int digit;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    if (value > (1ull << 33)) value = 1ull << 33;  // too large for any part; keeps the test below simple
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;
  }
  auto dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (unsigned char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last).has_value();
}

HostResult parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed, so "1.2.3.4." has four parts. A second empty part remains and
  // fails in ipv4_number.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  // The last number fills all the bytes that the earlier parts leave. With two parts it has three
  // bytes and must be below 2^24; with four parts it must be below 256.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::unexpected("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  // Each earlier part takes one byte from the top: "127.1" is 1 + (127 << 24), which prints as
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return ParsedHost{HostKind::Ipv4, fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255,
                                                (address >> 8) & 255, address & 255)};
}

// The IPv4 tail of an IPv6 address into two pieces.
bool ipv6_ipv4_tail(std::string_view s, std::size_t& p, std::array<std::uint16_t, 8>& pieces, int& index) {
  // The four numbers need two free pieces, so index may be at most 6.
  if (index > 6) return false;
  int seen = 0;
  while (p < s.size()) {
    int value = -1;
    if (seen > 0) {
      if (s[p] != '.' || seen >= 4) return false;
      ++p;
    }
    if (p >= s.size() || !is_digit(s[p])) return false;
    while (p < s.size() && is_digit(s[p])) {
      int n = s[p] - '0';
      if (value == -1) value = n;
      else if (value == 0) return false;
      else value = value * 10 + n;
      if (value > 255) return false;
      ++p;
    }
    // Two numbers share a piece: 192 and 168 give 192 * 256 + 168, which is 0xc0a8. The index
    // moves on after the second and the fourth.
    pieces[index] = std::uint16_t(pieces[index] * 0x100 + value);
    ++seen;
    if (seen == 2 || seen == 4) ++index;
  }
  return seen == 4;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // Starting at length 1 means that a single zero piece is not shortened. The strict comparison
  // below picks the first of several runs of equal length.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // After an earlier piece one colon has already been written, so one more completes the "::".
      // At the start both are needed.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Fills the pieces from the left and remembers in compress where the "::" stood. The pieces after
// it are moved to the right end when the text is used up.
HostResult parse_ipv6(std::string_view s) {
  const auto bad = [] { return HostResult(std::unexpected("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> pieces{};
  int index = 0, compress = -1;
  std::size_t p = 0;
  if (p < s.size() && s[p] == ':') {
    if (s.size() < 2 || s[1] != ':') return bad();
    p += 2;
    // The index advances past one piece that stays zero, so "::" stands for at least one piece.
    compress = ++index;
  }
  while (p < s.size()) {
    if (index == 8) return bad();
    if (s[p] == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++index;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && p < s.size() && is_hex(s[p])) value = value * 16 + hex_value(s[p++]), ++length;
    if (p < s.size() && s[p] == '.') {
      if (length == 0) return bad();
      // The digits just read as hexadecimal were the first decimal number of an IPv4 tail, so the
      // position goes back for them to be read again.
      p -= length;
      if (!ipv6_ipv4_tail(s, p, pieces, index)) return bad();
      break;
    }
    if (p < s.size() && s[p] == ':') {
      ++p;
      // A single colon at the end, as in "1:", is an error. A "::" at the end passes, because its
      // second colon is handled at the top of the loop.
      if (p >= s.size()) return bad();
    } else if (p < s.size()) {
      return bad();
    }
    pieces[index++] = std::uint16_t(value);
  }
  if (compress != -1) {
    // Counts the pieces after the "::" and swaps them, last one first, with the zeros at the end.
    // For "::1" compress is 1 and one piece follows, so pieces[1] and pieces[7] change places.
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return bad();
  }
  return ParsedHost{HostKind::Ipv6, serialize_ipv6(pieces)};
}

struct UidnaTraits {
  using Value = UIDNA*;
  static constexpr UIDNA* none() noexcept { return nullptr; }
  static bool is_none(UIDNA* idna) noexcept { return idna == nullptr; }
  static void close(UIDNA* idna) noexcept { uidna_close(idna); }
};
using ScopedUidna = platform::ScopedHandle<UidnaTraits>;

// UTS #46 as the URL standard calls it: non-transitional, CheckBidi and
// CheckJoiners on, UseSTD3ASCIIRules off (the host parser's own check of
// forbidden code points follows). ICU has no option for CheckHyphens and
// VerifyDnsLength, which are off: their errors are masked out.
constexpr std::uint32_t kUts46Options =
    UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                         UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// The one converter of the process; ICU's UTS #46 object is immutable once
// open and may be used from any thread.
const UIDNA* uts46() {
  // The initialiser runs once, even with several threads calling. A failed open is remembered as
  // null, and domain_to_ascii reports it for each name that needs ICU.
  static const ScopedUidna idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    ScopedUidna opened(uidna_openUTS46(kUts46Options, &status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return idna.get();
}

// The first of the errors, in words.
std::string uts46_error_text(std::uint32_t errors) {
  static constexpr std::pair<std::uint32_t, const char*> kTexts[] = {
      {UIDNA_ERROR_DISALLOWED, "disallowed code point"},
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "label begins with a combining mark"},
      {UIDNA_ERROR_PUNYCODE, "invalid punycode"},
      {UIDNA_ERROR_INVALID_ACE_LABEL, "punycode label that does not decode to a valid label"},
      {UIDNA_ERROR_LABEL_HAS_DOT, "punycode label with a full stop"},
      {UIDNA_ERROR_BIDI, "label breaks the bidi rule"},
      {UIDNA_ERROR_CONTEXTJ, "joiner out of context"},
  };
  for (const auto& [bit, text] : kTexts)
    if (errors & bit) return text;
  // Reached when none of the listed bits is set; the number then still shows which flags ICU
  // raised.
  return fmt::format("UTS #46 errors {:#x}", errors);
}

constexpr std::string_view kIdnaFailed = "invalid international domain name: ";

// Domain to ASCII: lower case for plain ASCII names, UTS #46 processing
// through ICU for the rest and for punycode labels.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  std::string lowered;
  lowered.reserve(domain.size());
  for (char c : domain) lowered += lower(c);
  // A label with this prefix is ASCII already but has to be decoded and checked, so it must not
  // take the short way below. The test runs on the lowered copy so that "XN--" is found too.
  bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
  if (ascii && !punycode) return lowered;
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::unexpected(fmt::format("{}UTS #46 is not available", kIdnaFailed));
  std::string result(domain.size() * 4 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  auto length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                                       static_cast<int32_t>(result.size()), &info, &status);
  // ICU returns the needed length with this status, so the second call has enough room. Status and
  // info are reset first, because ICU functions return at once when they are handed a failure
  // status.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    result.resize(static_cast<std::size_t>(length));
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                                    static_cast<int32_t>(result.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::unexpected(fmt::format("{}{}", kIdnaFailed, u_errorName(status)));
  // Faults in the name itself are reported in info.errors while status stays successful, so both
  // have to be checked.
  if (auto errors = info.errors & ~kIgnoredErrors)
    return std::unexpected(fmt::format("{}{}", kIdnaFailed, uts46_error_text(errors)));
  result.resize(static_cast<std::size_t>(length));
  // The mapping can remove every character, for example from a name made only of soft hyphens.
  if (result.empty()) return std::unexpected(fmt::format("{}empty host", kIdnaFailed));
  return result;
}

}  // namespace

// The parser compares this with the port it has read. Schemes without a default give nullopt,
// which equals no number, so their port is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::expected<ParsedHost, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host(c)) return std::unexpected("invalid domain character");
    std::string out;
    append_encoded(out, input, EncodeSet::C0Control);
    return ParsedHost{out.empty() ? HostKind::Empty : HostKind::Opaque, std::move(out)};
  }
  if (input.empty()) return std::unexpected("empty host");
  // Decoding comes before the conversion and the check, so an escaped delimiter such as "%2F" is
  // seen as a slash and refused, and "ex%41mple" ends as "example".
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::unexpected(std::move(ascii.error()));
  for (unsigned char c : *ascii)
    if (forbidden_domain(c)) return std::unexpected("invalid domain character");
  // Tested on the converted name, so digits that the mapping turned into ASCII also count as an
  // address.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ParsedHost{HostKind::Domain, std::move(*ascii)};
}

}  // namespace plugin_webview_manager
