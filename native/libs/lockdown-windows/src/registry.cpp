// Registry values and keys.
#include "lockdown_windows/registry.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "base/hex.hpp"
#include "lockdown_windows/util.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/reg_data.hpp"
#include "platform/scoped_key.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::registry {

namespace {

constexpr const char* kRegistryTarget = "lockdown_windows::registry";

using platform::Dword;
using platform::OsError;
using platform::Registry;

struct RootName {
  std::string_view name;
  Hkey key;
};

// Names match exactly and case-sensitively in parse_hkey, so short forms such as HKLM are not
// recognised.
constexpr RootName kRootNames[] = {
    {"HKEY_CLASSES_ROOT", platform::kHkeyClassesRoot},     {"HKEY_CURRENT_USER", platform::kHkeyCurrentUser},
    {"HKEY_LOCAL_MACHINE", platform::kHkeyLocalMachine},   {"HKEY_USERS", platform::kHkeyUsers},
    {"HKEY_CURRENT_CONFIG", platform::kHkeyCurrentConfig},
};

// The result is OR-ed into the access mask when a key is opened or created. Native adds no bits,
// which leaves the choice of view to Windows' default for the process.
Dword view_flag(RegistryView view) {
  switch (view) {
    case RegistryView::Native: return 0;
    case RegistryView::Wow64_64: return platform::kKeyWow64_64Key;
    case RegistryView::Wow64_32: return platform::kKeyWow64_32Key;
  }
  // Reached only by a value outside the enumerators; it then behaves like Native.
  return 0;
}

// Keeps the OS error as the origin of the report and puts the registry step on top, so callers see
// which step failed and why.
std::unexpected<base::Report<RegistryError>> failure(const OsError& error, RegistryError context) {
  return base::fail(base::Report(error).change_context(std::move(context)));
}

// An open key and the backend it was opened on, closed on every way out; a
// failed close is logged.
class OpenKey : public platform::ScopedKey {
 public:
  OpenKey(std::shared_ptr<Registry> registry, Hkey key)
      : ScopedKey(std::move(registry), key,
                  [](platform::OsResult<void> closed) { util::log_winapi_error_in_drop(std::move(closed)); }) {}
};

// The path in the error is the resolved one, so for a per-user root it starts with the user's SID
// and not with the path the caller passed.
RegistryResult<OpenKey> open_key(const std::shared_ptr<Registry>& registry, const ResolvedKey& key, Dword access) {
  auto opened = registry->open_key(key.root, platform::to_utf16(key.path), 0, access);
  if (!opened) return failure(opened.error(), RegistryError::OpenKey(key.path));
  return OpenKey(registry, *opened);
}

// Data holds the stored bytes as they are, including any string terminators; text_of strips those.
struct ReadValue {
  Dword type = platform::kRegNone;
  std::vector<std::byte> data;
};

// RegQueryValueExW twice: type and size, then the data.
platform::OsResult<ReadValue> read_value(Registry& registry, Hkey key, std::u16string_view name) {
  ReadValue out;
  Dword size = 0;
  if (auto q = registry.query_value(key, name, &out.type, nullptr, &size); !q) return std::unexpected(q.error());
  // The first call passed no buffer and only filled in the size. If the value grows before the
  // second call, that call fails for lack of room and its error is returned; there is no retry.
  out.data.resize(size);
  if (auto q = registry.query_value(key, name, &out.type, out.data.data(), &size); !q)
    return std::unexpected(q.error());
  // The second call rewrites size with the count actually copied, so this drops the unused tail
  // when the value shrank between the two calls.
  out.data.resize(size);
  return out;
}

// Accepts the two single-string types and returns the text unexpanded, so a %VAR% in an expandable
// string stays as it is. Other types fail as invalid data. Conversion is strict here: units that
// from_utf16 refuses are an error, not replaced.
platform::OsResult<std::string> text_of(const ReadValue& value) {
  if (value.type != platform::kRegSz && value.type != platform::kRegExpandSz)
    return platform::os_fail(platform::kErrorInvalidData);
  // Stored strings usually carry a terminator, sometimes several, and all trailing ones are
  // removed: bytes 41 00 00 00 give the units 'A' and 0, then the text "A". A nul inside the text
  // is kept.
  auto units = platform::utf16_from_bytes(value.data);
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  auto text = platform::from_utf16(units);
  if (!text) return platform::os_fail(platform::kErrorNoUnicodeTranslation);
  return *text;
}

// Creates the key when it is missing and opens it otherwise, so setting a value does not require
// the key to exist. The requested view is applied at that point, and the value is then written
// through the resulting handle.
RegistryResult<void> write_value(Hkey root, std::string_view key_path, std::string_view value_name,
                                 const RegistryValue& data, RegistryView view) {
  auto resolved = HV_TRY(resolve_user_key(root, key_path));
  auto registry = platform::registry();
  auto created =
      registry->create_key(resolved.root, platform::to_utf16(resolved.path), 0, platform::kKeyWrite | view_flag(view));
  if (!created) return failure(created.error(), RegistryError::OpenKey(resolved.path));
  // Takes ownership before the next check, so the early returns below close the key too.
  OpenKey key(registry, created->key);
  // The Windows call takes the length as a 32-bit count. A larger buffer is refused here because
  // its size would otherwise be cut to the low 32 bits.
  if (data.bytes().size() > 0xFFFFFFFFu)
    return failure(OsError::from_win32(platform::kErrorInvalidData), RegistryError::SetValue());
  auto set = registry->set_value(key.get(), platform::to_utf16(value_name), data.type(), data.bytes());
  if (!set) return failure(set.error(), RegistryError::SetValue());
  return {};
}

}  // namespace

std::string display(const RegistryError& error) {
  switch (error.kind()) {
    case RegistryError::Kind::OpenKey:
      return fmt::format("failed to open registry key with name `{}`", error.key_name());
    case RegistryError::Kind::SetValue: return "failed to set registry value";
    case RegistryError::Kind::DeleteSubKey: return "failed to delete subkey";
    case RegistryError::Kind::DeleteValue: return "failed to delete registry value";
    case RegistryError::Kind::GetValue: return "failed to get registry value";
    case RegistryError::Kind::Token: return "failed to acquire user token";
    case RegistryError::Kind::SidError: return "failed to get SID";
  }
  return {};
}

std::string debug_text(const RegistryError& error) {
  // Indexed by the numeric value of the kind, so the order must match the enumerators of
  // RegistryError::Kind. A kind added there needs its name at the same position here.
  static constexpr const char* kNames[] = {"OpenKey",  "SetValue", "DeleteSubKey", "DeleteValue",
                                           "GetValue", "Token",    "SidError"};
  auto name = kNames[static_cast<int>(error.kind())];
  // Only OpenKey carries a key name; the other kinds print as the bare name.
  if (error.kind() != RegistryError::Kind::OpenKey) return name;
  return base::debug::Record(name).field("key_name", error.key_name()).finish();
}

RegistryValue RegistryValue::dword(std::uint32_t v) { return {platform::kRegDword, platform::reg_data::dword(v)}; }
RegistryValue RegistryValue::qword(std::uint64_t v) { return {platform::kRegQword, platform::reg_data::qword(v)}; }
RegistryValue RegistryValue::string(std::string text) { return {platform::kRegSz, platform::reg_data::sz(text)}; }
// Encoded exactly like string(); only the type tag differs, and it is that tag which tells readers
// the text holds variables to expand.
RegistryValue RegistryValue::expand_string(std::string text) {
  return {platform::kRegExpandSz, platform::reg_data::sz(text)};
}
RegistryValue RegistryValue::multi_string(std::vector<std::string> texts) {
  return {platform::kRegMultiSz, platform::reg_data::multi_sz(texts)};
}
RegistryValue RegistryValue::binary(std::vector<std::byte> bytes) { return {platform::kRegBinary, std::move(bytes)}; }
// The bytes are not checked against the type. get_registry_value builds its results this way, so a
// value may claim to be a Dword and hold three bytes; code that decodes one has to check the size.
RegistryValue RegistryValue::raw(Dword type, std::vector<std::byte> bytes) { return {type, std::move(bytes)}; }

// Prints the decoded form when the bytes fit the type, and otherwise the type number with the
// bytes in hex. A REG_DWORD (type 4) holding 01 02 03 fails the size check, leaves the switch and
// is shown as Value with 4 and 010203.
std::string debug_text(const RegistryValue& value) {
  namespace rd = platform::reg_data;
  auto number = rd::number(value.bytes());
  switch (value.type()) {
    case platform::kRegDword:
      if (value.bytes().size() == 4 && number) return base::debug::tuple("Dword", *number);
      break;
    case platform::kRegQword:
      if (value.bytes().size() == 8 && number) return base::debug::tuple("Qword", *number);
      break;
    case platform::kRegSz: return base::debug::tuple("String", rd::to_display(value.type(), value.bytes()));
    case platform::kRegExpandSz: return base::debug::tuple("ExpandString", rd::to_display(value.type(), value.bytes()));
    case platform::kRegMultiSz: return base::debug::tuple("MultiString", rd::multi_sz_texts(value.bytes()));
    case platform::kRegBinary: return base::debug::tuple("Binary", base::hex_upper(value.bytes()));
    default: break;
  }
  return base::debug::tuple("Value", value.type(), base::hex_upper(value.bytes()));
}

// A handle that is not a predefined root has no name to show, so its numeric value is printed in
// hex.
std::string debug_text_of_hkey(Hkey key) {
  auto name = platform::predefined_key_name(key);
  return name.empty() ? fmt::format("0x{:x}", key.value) : std::string(name);
}

WindowsResult<Hkey> parse_hkey(std::string_view name) {
  for (const auto& root : kRootNames)
    if (root.name == name) return root.key;
  return std::unexpected(WindowsError::InvalidHKey(std::string(name)));
}

RegistryResult<void> set_registry_value(Hkey root, std::string_view key_path, std::string_view value_name,
                                        const RegistryValue& data, RegistryView view) {
  // The fields show the root and path as the caller gave them, before a per-user root is resolved
  // to the user's SID.
  logging::Span span(
      logging::Level::Debug, kRegistryTarget, "set_registry_value",
      {{"hkey", debug_text_of_hkey(root)}, {"subkey", key_path}, {"value_name", value_name}, {"data", data}});
  auto entered = span.enter();
  auto written = write_value(root, key_path, value_name, data, view);
  // Logged here once for whichever step of write_value failed; the same error is then handed on
  // unchanged.
  if (!written) HV_ERROR(kRegistryTarget, "set_registry_value failed", {"error", written.error()});
  return written;
}

RegistryResult<std::string> get_registry_string(Hkey root, std::string_view key_path, std::string_view value_name,
                                                RegistryView view) {
  auto resolved = HV_TRY(resolve_user_key(root, key_path));
  auto registry = platform::registry();
  auto key = HV_TRY(open_key(registry, resolved, platform::kKeyRead | view_flag(view)));
  // The key object stays in scope until the function returns, which keeps the handle valid during
  // both queries inside read_value.
  auto value = read_value(*registry, key.get(), platform::to_utf16(value_name));
  if (!value) return failure(value.error(), RegistryError::GetValue());
  // A value of the wrong type or with broken text is reported as GetValue too; the OS error
  // beneath it tells it apart from a missing value.
  auto text = text_of(*value);
  if (!text) return failure(text.error(), RegistryError::GetValue());
  return *text;
}

// Reads a number stored as either a DWORD or a QWORD, provided that it fits in 32 bits. Other
// types are refused even when their bytes would form a small number.
RegistryResult<std::uint32_t> get_registry_u32(Hkey root, std::string_view key_path, std::string_view value_name,
                                               RegistryView view) {
  auto resolved = HV_TRY(resolve_user_key(root, key_path));
  auto registry = platform::registry();
  auto key = HV_TRY(open_key(registry, resolved, platform::kKeyRead | view_flag(view)));
  // Eight bytes hold the largest accepted type. A longer value makes the query itself fail, so one
  // call is enough and no size probe is needed.
  std::byte buffer[8] = {};
  Dword type = platform::kRegNone;
  Dword size = sizeof buffer;
  auto queried = registry->query_value(key.get(), platform::to_utf16(value_name), &type, buffer, &size);
  if (!queried) return failure(queried.error(), RegistryError::GetValue());
  // Only the bytes the query reported are decoded; the rest of the buffer is just its zero fill.
  auto number = platform::reg_data::number(std::span<const std::byte>(buffer, size));
  // The size must agree with the type, because the registry does not enforce that. A QWORD of
  // 4294967295 passes, while 4294967296 is refused instead of being cut to 0.
  bool fits = (type == platform::kRegDword && size == 4) ||
              (type == platform::kRegQword && size == 8 && number && *number < (1ull << 32));
  if (!fits || !number) return failure(OsError::from_win32(platform::kErrorInvalidData), RegistryError::GetValue());
  return static_cast<std::uint32_t>(*number);
}

// Returns type and bytes unchanged for any type, so unlike the string and number readers it does
// not fail on an unexpected one.
RegistryResult<RegistryValue> get_registry_value(Hkey root, std::string_view key_path, std::string_view value_name,
                                                 RegistryView view) {
  auto resolved = HV_TRY(resolve_user_key(root, key_path));
  auto registry = platform::registry();
  auto key = HV_TRY(open_key(registry, resolved, platform::kKeyRead | view_flag(view)));
  auto value = read_value(*registry, key.get(), platform::to_utf16(value_name));
  if (!value) return failure(value.error(), RegistryError::GetValue());
  return RegistryValue::raw(value->type, std::move(value->data));
}

RegistryResult<void> delete_registry_value(Hkey root, std::string_view key_path, std::string_view value_name,
                                           RegistryView view) {
  auto resolved = HV_TRY(resolve_user_key(root, key_path));
  auto registry = platform::registry();
  auto key = HV_TRY(open_key(registry, resolved, platform::kKeyWrite | view_flag(view)));
  // A value that does not exist is an error here, not a success; callers that merely want it gone
  // must look at the OS error in the report.
  auto deleted = registry->delete_value(key.get(), platform::to_utf16(value_name));
  if (!deleted) return failure(deleted.error(), RegistryError::DeleteValue());
  return {};
}

// Removes the key together with everything below it. Use delete_registry_key_if_empty where
// existing content must survive.
RegistryResult<void> delete_registry_subkey(Hkey root, std::string_view key_path, RegistryView view) {
  auto resolved = HV_TRY(resolve_user_key(root, key_path));
  auto registry = platform::registry();
  auto path = platform::to_utf16(resolved.path);
  if (view == RegistryView::Native) {
    auto deleted = registry->delete_tree(resolved.root, path);
    if (!deleted) return failure(deleted.error(), RegistryError::DeleteSubKey());
    return {};
  }
  // RegDeleteTreeW has no view flag: delete below the root opened in the view.
  auto in_view =
      registry->open_key(resolved.root, u"", 0, platform::kKeyRead | platform::kDeleteAccess | view_flag(view));
  if (!in_view) return failure(in_view.error(), RegistryError::DeleteSubKey());
  // Owns the handle opened above, so it is closed on both returns below. The path is then relative
  // to this handle, not to the predefined root.
  OpenKey base(registry, *in_view);
  auto deleted = registry->delete_tree(base.get(), path);
  if (!deleted) return failure(deleted.error(), RegistryError::DeleteSubKey());
  return {};
}

// False means precisely that the open failed with file-not-found. Other failures, such as denied
// access, come back as errors so that they are not mistaken for absence.
WindowsResult<bool> registry_key_exists(Hkey root, std::string_view key_path, RegistryView view) {
  auto resolved = resolve_user_key(root, key_path);
  // A per-user root without a user hive is that failure, not a bad root name.
  if (!resolved) return std::unexpected(WindowsError::UserTokenError(resolved.error().plain_text()));
  auto registry = platform::registry();
  auto opened =
      registry->open_key(resolved->root, platform::to_utf16(resolved->path), 0, platform::kKeyRead | view_flag(view));
  if (!opened) {
    if (opened.error().is_win32(platform::kErrorFileNotFound)) return false;
    return std::unexpected(WindowsError::OpenKeyError(platform::display(opened.error())));
  }
  // The handle was needed only as proof that the key exists; the owner closes it on return.
  OpenKey key(registry, *opened);
  return true;
}

// True means the key was found empty and deleted. False covers both a key that does not exist and
// one that still has a subkey or a value, so it does not tell whether the key is there.
RegistryResult<bool> delete_registry_key_if_empty(Hkey root, std::string_view key_path, RegistryView view) {
  auto resolved = HV_TRY(resolve_user_key(root, key_path));
  auto registry = platform::registry();
  auto path = platform::to_utf16(resolved.path);
  {
    auto opened = registry->open_key(resolved.root, path, 0, platform::kKeyRead | view_flag(view));
    if (!opened) {
      if (opened.error().is_win32(platform::kErrorFileNotFound)) return false;
      return failure(opened.error(), RegistryError::OpenKey(resolved.path));
    }
    OpenKey key(registry, *opened);
    // Asking for index 0 is enough: success means at least one subkey exists, and no-more-items
    // means there are none. Any other error leaves the question open, so it is returned and
    // nothing is deleted. The values are tested the same way below.
    auto sub_key = registry->enum_key(key.get(), 0);
    if (sub_key) return false;
    if (!sub_key.error().is_win32(platform::kErrorNoMoreItems))
      return failure(sub_key.error(), RegistryError::DeleteSubKey());
    auto value = registry->enum_value(key.get(), 0);
    if (value) return false;
    if (!value.error().is_win32(platform::kErrorNoMoreItems))
      return failure(value.error(), RegistryError::DeleteSubKey());
  }
  // The inner block has closed the key by now. The caller's root and path are passed on because
  // the callee resolves them itself; giving it the original root with resolved.path would put the
  // SID in front twice.
  HV_TRY_VOID(delete_registry_subkey(root, key_path, view));
  return true;
}

}  // namespace lockdown_windows::registry
