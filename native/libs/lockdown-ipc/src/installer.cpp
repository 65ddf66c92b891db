// Installer messages: JSON writing, reading from text, reading from a parsed
// value, and the debug forms.
#include "lockdown_ipc/installer.hpp"

#include <array>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "json_rules.hpp"
#include "strict_json/messages.hpp"
#include "strict_json/utf8.hpp"
#include "strict_json/writer.hpp"

namespace lockdown_ipc {

namespace {

using namespace json_rules;

using R = InstallerRequest;

// A field's position in this table is the index the readers work with. update_meta_member,
// update_meta_absent and the 4 returned for "pub_date" all rely on this order, so a field that is
// moved or added must be changed in each of them.
constexpr auto kUpdateMeta =
    std::tuple{field("version", &UpdateMeta::version),     field("url", &UpdateMeta::url),
               field("signature", &UpdateMeta::signature), field("notes", &UpdateMeta::notes),
               field("pubDate", &UpdateMeta::_pub_date),   field("format", &UpdateMeta::format)};
constexpr auto kAuthenticated = std::tuple{field("updateMeta", &AuthenticatedUpdateMeta::update_meta),
                                           field("token", &AuthenticatedUpdateMeta::token)};
constexpr auto kAppInfo =
    std::tuple{field("name", &AppInfo::name), field("version", &AppInfo::version), field("guid", &AppInfo::guid),
               field("installLocation", &AppInfo::install_location)};
// The keys are the names used in the JSON and don't share one style: current_version and
// installer_path have underscores, updateMeta and installLocation don't. Changing one changes the
// message format.
constexpr auto kCheckVersion =
    std::tuple{field("channel", &R::CheckVersion::channel), field("target", &R::CheckVersion::target),
               field("current_version", &R::CheckVersion::current_version)};
constexpr auto kUpdate =
    std::tuple{field("installer_path", &R::Update::installer_path), field("update", &R::Update::update)};
constexpr auto kUninstall = std::tuple{field("app", &R::Uninstall::app)};
// The key lists are derived from the tables above, so reading and writing use the same names in
// the same order.
constexpr auto kUpdateMetaKeys = keys_of(kUpdateMeta);
constexpr auto kAuthenticatedKeys = keys_of(kAuthenticated);
constexpr auto kAppInfoKeys = keys_of(kAppInfo);
constexpr auto kCheckVersionKeys = keys_of(kCheckVersion);
constexpr auto kUpdateKeys = keys_of(kUpdate);
constexpr auto kUninstallKeys = keys_of(kUninstall);
// One shape for each entry of kInstallerRequestNames, at the same index: 0, 1 and 5 carry no data,
// 3 is a newtype, and 2, 4 and 6 are structs. read_installer_request switches on the same numbers,
// so all three must change together.
constexpr std::array<VariantShape, 7> kInstallerVariantShapes = {
    VariantShape::Unit,   VariantShape::Unit, VariantShape::Struct, VariantShape::Newtype,
    VariantShape::Struct, VariantShape::Unit, VariantShape::Struct};

// Follows the order of kUpdateMeta. `i` must be below 6, as it isn't checked, and the pointer
// returned leads into `m`, so it is good only as long as `m` is.
std::string* update_meta_member(UpdateMeta& m, std::size_t i) {
  std::string* members[] = {&m.version, &m.url, &m.signature, &m.notes, &m._pub_date, &m.format};
  return members[i];
}

// Only notes (3) and format (5) may be left out; they then keep what a default-constructed
// UpdateMeta holds. The unnamed flag tells arrays from objects, which are treated alike here.
Absent update_meta_absent(std::size_t i, bool) { return i == 3 || i == 5 ? Absent::Defaulted : Absent::Refused; }

// Changes `into` only on success. `expected` is the wording for the type error, which read_update
// sets to "path string".
Status read_string_into(Reader& r, std::string& into, std::string_view expected = "a string") {
  auto v = read_text(r, expected);
  if (!v) return std::unexpected(std::move(v.error()));
  into = std::move(*v);
  return {};
}

Expected<UpdateMeta> read_update_meta(Reader& in) {
  UpdateMeta m;
  RecordShape shape{"struct UpdateMeta", "struct UpdateMeta with 6 elements", kUpdateMetaKeys,
                    [](std::string_view key) -> int {
                      // A second spelling of pubDate. Both give index 4, so an object that holds
                      // both is refused as a duplicate, and the error names pubDate. The -1 below
                      // marks an unknown key, whose value read_record reads and drops.
                      if (key == "pub_date") return 4;
                      for (std::size_t i = 0; i < kUpdateMetaKeys.size(); ++i)
                        if (kUpdateMetaKeys[i] == key) return static_cast<int>(i);
                      return -1;
                    }};
  auto s = read_record(
      in, shape, [&](Reader& r, std::size_t i) { return read_string_into(r, *update_meta_member(m, i)); },
      update_meta_absent);
  if (!s) return std::unexpected(std::move(s.error()));
  return m;
}

Expected<AppInfo> read_app_info(Reader& in) {
  AppInfo a;
  // Must keep the order of kAppInfo, because the index from read_record picks the member.
  std::string* members[] = {&a.name, &a.version, &a.guid, &a.install_location};
  RecordShape shape{"struct AppInfo", "struct AppInfo with 4 elements", kAppInfoKeys};
  auto s = read_record(
      in, shape, [&](Reader& r, std::size_t i) { return read_string_into(r, *members[i]); }, all_required);
  if (!s) return std::unexpected(std::move(s.error()));
  return a;
}

Expected<InstallerRequest::CheckVersion> read_check_version(Reader& in) {
  InstallerRequest::CheckVersion c;
  RecordShape shape{"struct variant InstallerRequest::CheckVersion",
                    "struct variant InstallerRequest::CheckVersion with 3 elements", kCheckVersionKeys};
  // current_version may be missing from an object but not from an array. An object with just
  // channel and target passes, while an array of two strings fails with "invalid length 2"; the
  // array form needs an explicit null as its third element.
  auto s = read_record(
      in, shape,
      [&](Reader& r, std::size_t i) -> Status {
        if (i == 0) return read_string_into(r, c.channel);
        if (i == 1) return read_string_into(r, c.target);
        auto null = r.read_null();
        if (!null) return std::unexpected(std::move(null.error()));
        // A null leaves the optional empty, the same result as a missing key. A string, even an
        // empty one, fills it.
        if (*null) return {};
        // The optional must hold a string before read_string_into can write to it. If that read
        // fails, the whole of `c` is dropped, so the empty string isn't seen by the caller.
        c.current_version.emplace();
        return read_string_into(r, *c.current_version);
      },
      [](std::size_t i, bool in_array) { return i == 2 && !in_array ? Absent::Defaulted : Absent::Refused; });
  if (!s) return std::unexpected(std::move(s.error()));
  return c;
}

Expected<InstallerRequest::Update> read_update(Reader& in) {
  InstallerRequest::Update u;
  RecordShape shape{"struct variant InstallerRequest::Update",
                    "struct variant InstallerRequest::Update with 2 elements", kUpdateKeys};
  auto s = read_record(
      in, shape,
      [&](Reader& r, std::size_t i) -> Status {
        if (i == 0) {
          std::string path;
          // The path is read as text first, so a value of another type fails with "path string" in
          // its message and installer_path stays unset.
          if (auto p = read_string_into(r, path, "path string"); !p) return p;
          u.installer_path = std::filesystem::path(path);
          return {};
        }
        // The table has two fields, so whatever isn't index 0 is the metadata. It is moved into
        // `u` only once it has been read completely.
        auto meta = read_authenticated_update_meta(r);
        if (!meta) return std::unexpected(std::move(meta.error()));
        u.update = std::move(*meta);
        return {};
      },
      all_required);
  if (!s) return std::unexpected(std::move(s.error()));
  return u;
}

Expected<InstallerRequest::Uninstall> read_uninstall(Reader& in) {
  InstallerRequest::Uninstall u;
  RecordShape shape{"struct variant InstallerRequest::Uninstall",
                    "struct variant InstallerRequest::Uninstall with 1 element", kUninstallKeys};
  // The index is ignored because kUninstall has a single field. The app keeps a key of its own,
  // which gives {"Uninstall":{"app":{...}}}.
  auto s = read_record(
      in, shape,
      [&](Reader& r, std::size_t) -> Status {
        auto app = read_app_info(r);
        if (!app) return std::unexpected(std::move(app.error()));
        u.app = std::move(*app);
        return {};
      },
      all_required);
  if (!s) return std::unexpected(std::move(s.error()));
  return u;
}

// ---- from a parsed value ----

std::string describe_json(const nlohmann::json& v) {
  // Copies the scalar into a strict_json::Value and has that described, so type errors for parsed
  // values are worded by the same code that words strict_json's own values.
  strict_json::Value out;
  switch (v.type()) {
    case nlohmann::json::value_t::null: out.kind = strict_json::Value::Kind::Null; break;
    case nlohmann::json::value_t::boolean:
      out.kind = strict_json::Value::Kind::Bool;
      out.boolean = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      out.kind = strict_json::Value::Kind::Number;
      // number.kind isn't set in this case, which relies on a fresh Number being Unsigned.
      out.number.u = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer:
      out.kind = strict_json::Value::Kind::Number;
      out.number.kind = strict_json::Number::Kind::Signed;
      out.number.i = v.get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      out.kind = strict_json::Value::Kind::Number;
      out.number.kind = strict_json::Number::Kind::Float;
      out.number.f = v.get<double>();
      break;
    case nlohmann::json::value_t::string: {
      auto s = v.get_ref<const std::string&>();
      return strict_json::describe([&] {
        strict_json::Value str;
        str.kind = strict_json::Value::Kind::String;
        str.string = s;
        return str;
      }());
    }
    // Containers are named by their kind alone, without their contents.
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
  return strict_json::describe(out);
}

using ValueResult = std::expected<void, std::string>;

// The counterpart of read_string_into for a parsed value. Nothing is converted: a number or a null
// is a type error, and `into` then keeps its old value.
ValueResult string_from(const nlohmann::json& v, std::string& into) {
  if (!v.is_string())
    return std::unexpected(strict_json::Messages().invalid_type(describe_json(v), "a string").message());
  into = v.get<std::string>();
  return {};
}

// Does for a parsed value what json_rules::read_record does for text: it accepts an object or an
// array, passes each field's index and value to `fill`, and asks `absent` about fields that
// weren't given. Errors are plain strings. `expected` words the error for a wrong type,
// `length_expected` the one for a short array. After an error the target may be partly filled, so
// callers must drop it.
template <class Fill>
ValueResult record_from(const nlohmann::json& v, std::string_view expected, std::string_view length_expected,
                        std::span<const std::string_view> keys, Fill fill,
                        const std::function<Absent(std::size_t)>& absent,
                        const std::function<int(std::string_view)>& field_of) {
  strict_json::Messages messages;
  if (v.is_object()) {
    // A parsed object holds each key once, but two keys can stand for one field: pubDate and
    // pub_date both give index 4, and the second one is caught here.
    std::vector<bool> seen(keys.size());
    // nlohmann::json keeps object members sorted by key, so with several bad members the first in
    // key order is reported, not the first in the original text.
    for (const auto& [key, member] : v.items()) {
      int i = field_of(key);
      // Unknown keys are passed over, whatever their value.
      if (i < 0) continue;
      auto idx = static_cast<std::size_t>(i);
      if (seen[idx]) return std::unexpected(messages.duplicate_field(keys[idx]).message());
      seen[idx] = true;
      if (auto r = fill(idx, member); !r) return r;
    }
    // Runs after the walk, so a bad member is reported before a missing one. Among the missing
    // fields, the first in table order is named.
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!seen[i] && absent(i) == Absent::Refused) return std::unexpected(messages.missing_field(keys[i]).message());
    return {};
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The length in the error is the index of the first required field without an element, which
      // can differ from the array's size. Three elements for UpdateMeta leave notes (3) defaulted,
      // then pubDate (4) fails with "invalid length 4".
      if (i >= v.size()) {
        if (absent(i) == Absent::Refused)
          return std::unexpected(fmt::format("invalid length {}, expected {}", i, length_expected));
        continue;
      }
      if (auto r = fill(i, v[i]); !r) return r;
    }
    // Surplus elements are noticed only after the known ones have been filled, so a bad element is
    // reported first. Here the number is the full size: seven elements for UpdateMeta give
    // "invalid length 7".
    if (v.size() > keys.size())
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return {};
  }
  return std::unexpected(messages.invalid_type(describe_json(v), expected).message());
}

// Exact match by linear search. The -1 for an unknown key is what makes record_from skip the
// member.
int key_index(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  return -1;
}

// Shares the key table, the member mapping and the absence rule with read_update_meta. The
// pub_date spelling is written out in both, so a change to it must be made twice. The `true`
// passed for the array flag has no effect, since update_meta_absent ignores it.
ValueResult update_meta_from(const nlohmann::json& v, UpdateMeta& m) {
  return record_from(
      v, "struct UpdateMeta", "struct UpdateMeta with 6 elements", kUpdateMetaKeys,
      [&](std::size_t i, const nlohmann::json& member) { return string_from(member, *update_meta_member(m, i)); },
      [](std::size_t i) { return update_meta_absent(i, true); },
      [](std::string_view key) { return key == "pub_date" ? 4 : key_index(kUpdateMetaKeys, key); });
}

}  // namespace

// Reads one value from a reader that is already under way, which lets read_update and
// read_installer_request use it for the data nested in their requests.
strict_json::Expected<AuthenticatedUpdateMeta> read_authenticated_update_meta(strict_json::Reader& in) {
  AuthenticatedUpdateMeta a;
  RecordShape shape{"struct AuthenticatedUpdateMeta", "struct AuthenticatedUpdateMeta with 2 elements",
                    kAuthenticatedKeys};
  auto s = read_record(
      in, shape,
      [&](Reader& r, std::size_t i) -> Status {
        // Index 1 is the token, which leaves index 0 for the metadata, in the order of
        // kAuthenticated.
        if (i == 1) return read_string_into(r, a.token);
        auto m = read_update_meta(r);
        if (!m) return std::unexpected(std::move(m.error()));
        a.update_meta = std::move(*m);
        return {};
      },
      all_required);
  if (!s) return std::unexpected(std::move(s.error()));
  return a;
}

// For a text that is the whole document, not a value nested in a larger one.
strict_json::Expected<AuthenticatedUpdateMeta> parse_authenticated_update_meta(std::string_view text) {
  return read_document<AuthenticatedUpdateMeta>(text, [](Reader& in) { return read_authenticated_update_meta(in); });
}

// Both fields are required in either form: an object without a token fails as a missing field, and
// an array of one element fails with "invalid length 1".
std::expected<AuthenticatedUpdateMeta, std::string> authenticated_update_meta_from_json(const nlohmann::json& value) {
  AuthenticatedUpdateMeta a;
  auto r = record_from(
      value, "struct AuthenticatedUpdateMeta", "struct AuthenticatedUpdateMeta with 2 elements", kAuthenticatedKeys,
      [&](std::size_t i, const nlohmann::json& member) {
        return i == 0 ? update_meta_from(member, a.update_meta) : string_from(member, a.token);
      },
      [](std::size_t) { return Absent::Refused; },
      [](std::string_view key) { return key_index(kAuthenticatedKeys, key); });
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

strict_json::Expected<InstallerRequest> read_installer_request(strict_json::Reader& in) {
  InstallerRequest req;
  std::size_t variant = 0;
  // Requests with data are stored from inside this callback. read_enum doesn't call it for those
  // without data and reports them only through `variant`, so they are set further down.
  auto s = read_enum(in, EnumShape{kInstallerRequestNames, kInstallerVariantShapes}, variant,
                     [&](Reader& r, std::size_t i) -> Status {
                       // Moves a reader's result into the request or passes its error on. The type
                       // of the result picks the alternative of `value`.
                       auto take = [&](auto value) -> Status {
                         if (!value) return std::unexpected(std::move(value.error()));
                         req.value = std::move(*value);
                         return {};
                       };
                       switch (i) {
                         case 2: return take(read_check_version(r));
                         // `take` doesn't fit here: the reader returns the bare metadata, which
                         // has to be wrapped in Download first.
                         case 3: {
                           auto meta = read_authenticated_update_meta(r);
                           if (!meta) return std::unexpected(std::move(meta.error()));
                           req.value = InstallerRequest::Download{std::move(*meta)};
                           return {};
                         }
                         case 4: return take(read_update(r));
                         // Only index 6 gets here, since 0, 1 and 5 are Unit shapes.
                         default: return take(read_uninstall(r));
                       }
                     });
  // Must come before the checks on `variant`: it starts at 0 and read_enum leaves it alone on
  // failure, so a failed read would otherwise pass for RunHalvarin.
  if (!s) return std::unexpected(std::move(s.error()));
  if (variant == 0) req.value = InstallerRequest::RunHalvarin{};
  if (variant == 1) req.value = InstallerRequest::GetAppInfo{};
  if (variant == 5) req.value = InstallerRequest::AutoUpdate{};
  return req;
}

// Writes the pubDate spelling, although the readers take pub_date too.
void write_json(const UpdateMeta& v, std::string& out) { write_record(v, kUpdateMeta, out); }

void write_json(const AuthenticatedUpdateMeta& v, std::string& out) { write_record(v, kAuthenticated, out); }

void write_json(const AppInfo& v, std::string& out) { write_record(v, kAppInfo, out); }

// Appends to `out` without clearing it. A request without data becomes a bare string, the others
// an object whose one key is the request's name, the two forms read_enum accepts. The names are
// spelled out here and must match kInstallerRequestNames.
std::expected<void, std::string> write_json(const InstallerRequest& v, std::string& out) {
  return std::visit(
      [&](const auto& x) -> std::expected<void, std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, R::RunHalvarin>) {
          out += "\"RunHalvarin\"";
        } else if constexpr (std::is_same_v<T, R::GetAppInfo>) {
          out += "\"GetAppInfo\"";
        } else if constexpr (std::is_same_v<T, R::AutoUpdate>) {
          out += "\"AutoUpdate\"";
        } else if constexpr (std::is_same_v<T, R::CheckVersion>) {
          out += "{\"CheckVersion\":";
          write_record(x, kCheckVersion, out);
          out += '}';
        } else if constexpr (std::is_same_v<T, R::Download>) {
          // A newtype has no field key of its own, so the metadata object follows directly:
          // {"Download":{"updateMeta":...,"token":...}}.
          out += "{\"Download\":";
          write_json(x.meta, out);
          out += '}';
        } else if constexpr (std::is_same_v<T, R::Update>) {
          // A native path is a run of bytes that need not be UTF-8, while JSON text must be.
          // Testing it before the first append leaves `out` unchanged on this error.
          if (!strict_json::is_valid_utf8(x.installer_path.native()))
            return std::unexpected("path contains invalid UTF-8 characters");
          out += "{\"Update\":";
          write_record(x, kUpdate, out);
          out += '}';
        } else {
          out += "{\"Uninstall\":";
          write_record(x, kUninstall, out);
          out += '}';
        }
        return {};
      },
      v.value);
}

// Prints the C++ member names, so the date appears as _pub_date and not under its JSON key.
std::string debug_text(const UpdateMeta& v) {
  return base::debug::Record("UpdateMeta")
      .field("version", v.version)
      .field("url", v.url)
      .field("signature", v.signature)
      .field("notes", v.notes)
      .field("_pub_date", v._pub_date)
      .field("format", v.format)
      .finish();
}

// Download and Update requests print their metadata through this function, so the token is left
// out of their debug text too.
std::string debug_text(const AuthenticatedUpdateMeta& v) {
  // The token is a credential: it never reaches a log.
  return base::debug::Record("AuthenticatedUpdateMeta").raw("update_meta", debug_text(v.update_meta)).finish();
}

std::string debug_text(const AppInfo& v) {
  return base::debug::Record("AppInfo")
      .field("name", v.name)
      .field("version", v.version)
      .field("guid", v.guid)
      .field("install_location", v.install_location)
      .finish();
}

// Follows the shape of each request: a bare name without data, parentheses around the Download
// newtype, and a record for the structs. Nested values are turned into debug text first and then
// added with raw.
std::string debug_text(const InstallerRequest& v) {
  using R = InstallerRequest;
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, R::RunHalvarin>) return "RunHalvarin";
        else if constexpr (std::is_same_v<T, R::GetAppInfo>) return "GetAppInfo";
        else if constexpr (std::is_same_v<T, R::AutoUpdate>) return "AutoUpdate";
        else if constexpr (std::is_same_v<T, R::CheckVersion>)
          return base::debug::Record("CheckVersion")
              .field("channel", x.channel)
              .field("target", x.target)
              .field("current_version", x.current_version)
              .finish();
        else if constexpr (std::is_same_v<T, R::Download>) return "Download(" + debug_text(x.meta) + ")";
        else if constexpr (std::is_same_v<T, R::Update>)
          return base::debug::Record("Update")
              .field("installer_path", x.installer_path.native())
              .raw("update", debug_text(x.update))
              .finish();
        else return base::debug::Record("Uninstall").raw("app", debug_text(x.app)).finish();
      },
      v.value);
}

}  // namespace lockdown_ipc
