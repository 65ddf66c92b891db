// The URL standard's basic parser (without state override) and serialiser.
#include "plugin_webview_manager/url.hpp"

#include <cstddef>

#include "url_encoding.hpp"

namespace plugin_webview_manager {
namespace {

using namespace url_detail;
// Outside the range of a byte, so it cannot be mistaken for input. States receive it once the text
// is used up and finish their component on it.
constexpr int kEof = -1;

// Expects lower case, which the scheme state ensures by lowering each character as it collects the
// scheme.
bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
// The form with a colon is what the path state stores: it rewrites C| to C: when the letter is the
// first segment of a file path.
bool normalized_drive_letter(std::string_view s) { return drive_letter(s) && s[1] == ':'; }

// The letter counts only if a delimiter or the end follows: "C:/x" and "C:" match, "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// The length picks the possible spellings: ".." has 2 characters, ".%2e" and "%2e." have 4,
// "%2e%2e" has 6. Encoded dots have to count, or they would stay in the path as ordinary segments.
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) return (s[0] == '.' && single_dot(s.substr(1))) || (single_dot(s.substr(0, 3)) && s[3] == '.');
  return s.size() == 6 && single_dot(s.substr(0, 3)) && single_dot(s.substr(3));
}

// The input without leading and trailing C0 controls and spaces, and
// without any tab or newline.
std::string preprocess(std::string_view input) {
  // The cast to unsigned char keeps UTF-8 bytes above 0x7F from comparing as negative and being
  // trimmed as control characters.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  return out;
}

}  // namespace

// State machine over the bytes of the input. Each step handles one byte in the current state and
// may move the position back so that the next state reads the byte again. Components are written
// straight into url_, and text that is not yet assigned waits in buffer_. An object is good for
// one run, since run moves the result out.
class UrlParser {
 public:
  // The cleaned input is owned, but the base is kept as a pointer and must outlive run. It may be
  // null, in which case relative input fails.
  UrlParser(std::string_view input, const Url* base) : in_(preprocess(input)), base_(base) {}

  std::expected<Url, std::string> run() {
    for (;; ++p_) {
      if (auto r = step(at(p_)); !r) return std::unexpected(std::move(r.error()));
      // Tested after the step, so the end of input is itself handled as a symbol. A state that
      // steps back at the end keeps the loop going, and the next state sees the end too.
      if (p_ >= std::ptrdiff_t(in_.size())) break;
    }
    // The text form is built once, after the last component is known.
    url_.serialize();
    return std::move(url_);
  }

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };
  using Step = std::expected<void, std::string>;

  // Bytes are returned as unsigned values so that 0xFF stays different from kEof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < std::ptrdiff_t(in_.size()) ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  std::string_view rest() const {  // what follows the current code point
    return p_ + 1 < std::ptrdiff_t(in_.size()) ? std::string_view(in_).substr(p_ + 1) : std::string_view();
  }
  std::string_view from_here() const {
    return p_ < std::ptrdiff_t(in_.size()) ? std::string_view(in_).substr(p_) : std::string_view();
  }
  bool special() const { return special_scheme(url_.scheme_); }
  // A backslash separates like a slash in special schemes only: "http:\\h\a" has the path "/a",
  // while other schemes keep the backslash as a character.
  bool slash(int c) const { return c == '/' || (special() && c == '\\'); }
  bool ends_authority(int c) const { return c == kEof || slash(c) || c == '?' || c == '#'; }
  // The step back cancels the ++p_ of the loop in run, so the new state gets the same byte, or the
  // end of input, once more.
  void again(State s) { state_ = s, --p_; }

  void shorten_path() {
    auto& path = url_.path_;
    // A lone drive letter is the root of a file path: ".." applied to "/C:" leaves "/C:".
    if (url_.scheme_ == "file" && path.size() == 1 && normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  void copy_authority(const Url& from) {
    url_.username_ = from.username_;
    url_.password_ = from.password_;
    url_.host_kind_ = from.host_kind_;
    url_.host_ = from.host_;
    url_.port_ = from.port_;
  }

  // Host kind and text are replaced together, and on failure neither is touched. special() selects
  // the host rules, so the scheme has to be set before.
  Step set_host(std::string_view text) {
    auto host = parse_host(text, special());
    if (!host) return std::unexpected(std::move(host.error()));
    url_.host_kind_ = host->kind;
    url_.host_ = std::move(host->text);
    return {};
  }

  Step step(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (c != kEof && is_alpha(c)) buffer_ += lower(char(c)), state_ = State::Scheme;
        else again(State::NoScheme);
        return {};
      case State::Scheme: return scheme(c);
      case State::NoScheme: return no_scheme(c);
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && rest().starts_with('/')) state_ = State::SpecialAuthorityIgnoreSlashes, ++p_;
        else again(State::Relative);
        return {};
      case State::PathOrAuthority:
        if (c == '/') state_ = State::Authority;
        else again(State::Path);
        return {};
      case State::Relative: return relative(c);
      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) state_ = State::SpecialAuthorityIgnoreSlashes;
        else if (c == '/') state_ = State::Authority;
        else copy_authority(*base_), again(State::Path);
        return {};
      case State::SpecialAuthoritySlashes:
        if (c == '/' && rest().starts_with('/')) state_ = State::SpecialAuthorityIgnoreSlashes, ++p_;
        else again(State::SpecialAuthorityIgnoreSlashes);
        return {};
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') again(State::Authority);
        return {};
      case State::Authority: return authority(c);
      case State::Host: return host(c);
      case State::Port: return port(c);
      case State::File: return file(c);
      case State::FileSlash: return file_slash(c);
      case State::FileHost: return file_host(c);
      case State::PathStart: return path_start(c);
      case State::Path: return path(c);
      case State::OpaquePath: return opaque_path(c);
      case State::Query: return query(c);
      case State::Fragment:
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the state is entered with a fragment
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
        return {};
    }
    return {};
  }

  Step scheme(int c) {
    if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
      buffer_ += lower(char(c));
      return {};
    }
    // No colon ended the run, so this was not a scheme: "a/b" is relative input. The position goes
    // to -1 so that the loop restarts at the first byte, and the buffer must be emptied because
    // the later states use it.
    if (c != ':') {
      buffer_.clear();
      state_ = State::NoScheme;
      p_ = -1;
      return {};
    }
    // Stored before the branches because special() reads it. The order counts as well: "file" is
    // special too but has its own states, and the test for the base's scheme must precede the
    // general special case.
    url_.scheme_ = std::move(buffer_);
    buffer_.clear();
    if (url_.scheme_ == "file") state_ = State::File;
    else if (special() && base_ && base_->scheme_ == url_.scheme_) state_ = State::SpecialRelativeOrAuthority;
    else if (special()) state_ = State::SpecialAuthoritySlashes;
    else if (rest().starts_with('/')) state_ = State::PathOrAuthority, ++p_;
    else url_.opaque_path_ = true, url_.path_ = {""}, state_ = State::OpaquePath;
    return {};
  }

  Step no_scheme(int c) {
    // A base with an opaque path, such as "mailto:a", has no segments to resolve against, so only
    // a fragment may be applied to it.
    if (!base_ || (base_->opaque_path_ && c != '#')) return std::unexpected("relative URL without a base");
    if (base_->opaque_path_) {
      url_.scheme_ = base_->scheme_;
      url_.path_ = base_->path_;
      url_.opaque_path_ = true;
      url_.query_ = base_->query_;
      url_.fragment_ = "";
      state_ = State::Fragment;
    } else {
      again(base_->scheme_ != "file" ? State::Relative : State::File);
    }
    return {};
  }

  // Entered only with a base. The end of input keeps the base's path and query, "?" replaces the
  // query, and "#" keeps both. For any other byte the query is dropped and the last segment
  // removed: "c" against "/a/b?q" gives "/a/c".
  Step relative(int c) {
    url_.scheme_ = base_->scheme_;
    if (slash(c)) {
      state_ = State::RelativeSlash;
      return {};
    }
    copy_authority(*base_);
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c == '?') url_.query_ = "", state_ = State::Query;
    else if (c == '#') url_.fragment_ = "", state_ = State::Fragment;
    else if (c != kEof) url_.query_.reset(), shorten_path(), again(State::Path);
    return {};
  }

  // Collects text without knowing whether it is user information or the host. An "@" shows that it
  // was user information. A delimiter shows that it was the host, which is then read again by the
  // host state.
  Step authority(int c) {
    if (c == '@') {
      // The earlier "@" turned out to belong to the user information: for "a@b@h" the user name
      // becomes "a%40b" and the host is "h".
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char b : buffer_) {
        // The first colon separates name and password and is dropped. Later ones, even after
        // another "@", are part of the password and get encoded as %3A.
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password_ : url_.username_, static_cast<unsigned char>(b),
                       EncodeSet::Userinfo);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return std::unexpected("empty host");
      // Goes back over the buffered bytes and one more for the loop's increment, so the host state
      // starts at the first byte after the last "@" or after the slashes.
      p_ -= std::ptrdiff_t(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_ += char(c);
    }
    return {};
  }

  Step host(int c) {
    // Colons inside brackets belong to an IPv6 address, so "[::1]:80" is split at the last colon
    // only.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return std::unexpected("empty host");
      if (auto r = set_host(buffer_); !r) return r;
      buffer_.clear();
      state_ = State::Port;
    } else if (ends_authority(c)) {
      // The delimiter, or the end, is left for PathStart to read again.
      --p_;
      if (special() && buffer_.empty()) return std::unexpected("empty host");
      if (auto r = set_host(buffer_); !r) return r;
      buffer_.clear();
      state_ = State::PathStart;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += char(c);
    }
    return {};
  }

  Step port(int c) {
    if (c != kEof && is_digit(c)) {
      buffer_ += char(c);
      return {};
    }
    if (!ends_authority(c)) return std::unexpected("invalid port number");
    if (!buffer_.empty()) {
      std::uint32_t value = 0;
      for (char d : buffer_) {
        value = value * 10 + std::uint32_t(d - '0');
        // Checked after each digit, so the value never exceeds 655359 before the test and cannot
        // overflow. Leading zeros do no harm: "00080" is 80.
        if (value > 65535) return std::unexpected("invalid port number");
      }
      if (default_port(url_.scheme_) == value) url_.port_.reset();
      else url_.port_ = std::uint16_t(value);
      buffer_.clear();
    }
    again(State::PathStart);
    return {};
  }

  Step file(int c) {
    // Also reached from no_scheme, where the scheme has not been set yet.
    url_.scheme_ = "file";
    url_.host_kind_ = HostKind::Empty;
    url_.host_.clear();
    if (c == '/' || c == '\\') {
      state_ = State::FileSlash;
      return {};
    }
    if (!base_ || base_->scheme_ != "file") {
      again(State::Path);
      return {};
    }
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c == '?') url_.query_ = "", state_ = State::Query;
    else if (c == '#') url_.fragment_ = "", state_ = State::Fragment;
    else if (c != kEof) {
      url_.query_.reset();
      // Relative input drops the last segment of the base's path. Input that begins with a drive
      // letter, such as "D:/x", names its own root, so the whole base path goes.
      if (!starts_with_drive_letter(from_here())) shorten_path();
      else url_.path_.clear();
      again(State::Path);
    }
    return {};
  }

  Step file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::FileHost;
      return {};
    }
    if (base_ && base_->scheme_ == "file") {
      url_.host_kind_ = base_->host_kind_;
      url_.host_ = base_->host_;
      if (!starts_with_drive_letter(from_here()) && !base_->path_.empty() && normalized_drive_letter(base_->path_[0]))
        url_.path_.push_back(base_->path_[0]);
    }
    again(State::Path);
    return {};
  }

  Step file_host(int c) {
    if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
      buffer_ += char(c);
      return {};
    }
    // The byte that ended the host is read again by the next state in each of the cases below.
    --p_;
    if (drive_letter(buffer_)) {
      state_ = State::Path;  // the buffer becomes the path's first segment
    } else if (buffer_.empty()) {
      url_.host_kind_ = HostKind::Empty;
      url_.host_.clear();
      state_ = State::PathStart;
    } else {
      if (auto r = set_host(buffer_); !r) return r;
      if (url_.host_ == "localhost") url_.host_kind_ = HostKind::Empty, url_.host_.clear();
      buffer_.clear();
      state_ = State::PathStart;
    }
    return {};
  }

  Step path_start(int c) {
    if (special()) {
      state_ = State::Path;
      if (c != '/' && c != '\\') --p_;
    } else if (c == '?') {
      url_.query_ = "", state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = "", state_ = State::Fragment;
    } else if (c != kEof) {
      state_ = State::Path;
      if (c != '/') --p_;
    }
    return {};
  }

  // Collects one encoded segment in the buffer and stores it at a slash, "?", "#" or the end. Dot
  // segments are resolved at that moment, so they never reach path_.
  Step path(int c) {
    if (!(c == kEof || slash(c) || c == '?' || c == '#')) {
      append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
      return {};
    }
    if (double_dot(buffer_)) {
      shorten_path();
      // A final dot segment leaves a trailing slash: "/a/b/.." becomes "/a/". If a slash follows,
      // the next segment supplies what comes after it.
      if (!slash(c)) url_.path_.emplace_back();
    } else if (single_dot(buffer_) && !slash(c)) {
      url_.path_.emplace_back();
    } else if (!single_dot(buffer_)) {
      // Only the first segment of a file path can be a drive, so "C|" is normalised there and left
      // alone elsewhere.
      if (url_.scheme_ == "file" && url_.path_.empty() && drive_letter(buffer_)) buffer_[1] = ':';
      url_.path_.push_back(buffer_);
    }
    buffer_.clear();
    if (c == '?') url_.query_ = "", state_ = State::Query;
    if (c == '#') url_.fragment_ = "", state_ = State::Fragment;
    return {};
  }

  // The whole path is one string in path_[0], which scheme creates before entering this state.
  // Slashes and dots have no meaning here.
  Step opaque_path(int c) {
    if (c == '?') url_.query_ = "", state_ = State::Query;
    else if (c == '#') url_.fragment_ = "", state_ = State::Fragment;
    else if (c != kEof) append_encoded(url_.path_[0], static_cast<unsigned char>(c), EncodeSet::C0Control);
    return {};
  }

  Step query(int c) {
    if (c == '#') url_.fragment_ = "", state_ = State::Fragment;
    else if (c != kEof)
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the state is entered with a query
      append_encoded(*url_.query_, static_cast<unsigned char>(c),
                     special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    return {};
  }

  std::string in_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  // Shared by the scheme, authority, host, port, file host and path states. Each clears it before
  // handing over, except for the drive letter case in file_host.
  std::string buffer_;
  // Signed because restarting or stepping back at the first byte makes it -1 until the loop
  // increments it.
  std::ptrdiff_t p_ = 0;
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
};

std::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  return UrlParser(input, base).run();
}

bool Url::is_special() const { return special_scheme(scheme_); }

// A path of "a" and an empty segment gives "/a/", and no segments give an empty string. An opaque
// path is returned as it stands, without a leading slash.
std::string Url::path() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) out += '/', out += segment;
  return out;
}

void Url::serialize() {
  std::string out = scheme_ + ':';
  if (has_host()) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ':', out += password_;
      out += '@';
    }
    out += host_;
    if (port_) out += ':', out += std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without a host, a path whose first segment is empty begins with "//" and would be read back
    // as an authority. Writing "x:/.//a" keeps the path "//a", because the parser removes the dot
    // segment again.
    out += "/.";
  }
  out += path();
  if (query_) out += '?', out += *query_;
  if (fragment_) out += '#', out += *fragment_;
  text_ = std::move(out);
}

}  // namespace plugin_webview_manager
