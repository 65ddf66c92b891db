/*
 * Lets code outside the simulated API set up and inspect the machine's registry by text path,
 * without opening handles. Each function runs inside the machine's admin call, turns its text into
 * an absolute store path with resolve, and then works on the store. Denied rights are not
 * consulted here; deny_access only records them for the registry facility to enforce.
 */
#include "platform/sim/registry_admin.hpp"

#include "platform/utf16.hpp"
#include "sim/machine_impl.hpp"
#include "sim/registry_store.hpp"

namespace platform::sim::admin {

namespace {

struct Root {
  std::string_view full;
  std::string_view short_name;
  Hkey key;
};

constexpr Root kRoots[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", kHkeyLocalMachine}, {"HKEY_USERS", "HKU", kHkeyUsers},
    {"HKEY_CLASSES_ROOT", "HKCR", kHkeyClassesRoot},   {"HKEY_CURRENT_CONFIG", "HKCC", kHkeyCurrentConfig},
    {"HKEY_CURRENT_USER", "HKCU", kHkeyCurrentUser},
};

// HKCU means the user of the console session; with nobody signed in there, paths below it fail
// with kErrorNoToken.
OsResult<std::string> console_user_sid(Db& db) {
  auto q = db.query("SELECT user_sid FROM sessions WHERE console <> 0 AND user_sid IS NOT NULL");
  if (!q.step()) return os_fail(kErrorNoToken);
  return q.text(0);
}

// The absolute store path of a text path.
OsResult<reg::Path> resolve(Db& db, std::string_view text, bool view32) {
  // "HKLM\SOFTWARE\X" is cut into "HKLM" and "SOFTWARE\X". Without a backslash the whole text is
  // the root name and the rest is empty, which names the root itself.
  auto cut = text.find('\\');
  auto root_name = reg::fold(text.substr(0, cut));
  auto rest = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  const Root* root = nullptr;
  for (const auto& r : kRoots)
    if (root_name == r.full || root_name == r.short_name) root = &r;
  if (!root) return os_fail(kErrorBadPathname);
  reg::Path path;
  // HKCU has no entry of its own in the store: it becomes the users hive followed by the console
  // user's SID.
  if (root->key == kHkeyCurrentUser) {
    path = {std::string(reg::kUsersHive), HV_TRY(console_user_sid(db))};
  } else {
    path = *reg::predefined_path(root->key);
  }
  auto sub = HV_TRY(reg::split(to_utf16(rest)));
  path.insert(path.end(), sub.begin(), sub.end());
  // The view is applied last because it needs the complete path, root and sub keys together.
  return reg::in_view(std::move(path), view32);
}

OsResult<std::int64_t> existing(Db& db, std::string_view text, bool view32) {
  auto path = HV_TRY(resolve(db, text, view32));
  auto id = reg::find(db, path);
  if (!id) return os_fail(kErrorFileNotFound);
  return *id;
}

}  // namespace

// Only translates the path, so it also answers for a key that does not exist.
OsResult<std::string> canonical_key_path(Machine& machine, std::string_view path, bool view32) {
  return machine.impl().admin<std::string>(
      [&](Db& db) -> OsResult<std::string> { return reg::join(HV_TRY(resolve(db, path, view32))); });
}

OsResult<void> create_key(Machine& machine, std::string_view path, bool view32) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    // A key that is already there is not an error, which lets set_value use the same call to find
    // or make its key.
    reg::create(db, HV_TRY(resolve(db, path, view32)));
    return {};
  });
}

OsResult<void> set_value(Machine& machine, std::string_view path, std::string_view name, Dword type,
                         std::span<const std::byte> data, bool view32) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    auto [id, created] = reg::create(db, HV_TRY(resolve(db, path, view32)));
    reg::put_value(db, id, name, type, data);
    return {};
  });
}

OsResult<std::optional<RegistryEntry>> get_value(Machine& machine, std::string_view path, std::string_view name,
                                                 bool view32) {
  using Out = std::optional<RegistryEntry>;
  return machine.impl().admin<Out>([&](Db& db) -> OsResult<Out> {
    auto id = reg::find(db, HV_TRY(resolve(db, path, view32)));
    // A missing key and a missing value both give an empty result, not an error; only a path that
    // cannot be resolved fails.
    if (!id) return Out();
    auto v = reg::value(db, *id, name);
    if (!v) return Out();
    return RegistryEntry{v->name, v->type, std::move(v->data)};
  });
}

OsResult<RegistryListing> list_key(Machine& machine, std::string_view path, bool view32) {
  return machine.impl().admin<RegistryListing>([&](Db& db) -> OsResult<RegistryListing> {
    auto full = HV_TRY(resolve(db, path, view32));
    auto id = reg::find(db, full);
    if (!id) return os_fail(kErrorFileNotFound);
    // The listing carries the resolved path, so a key asked for through HKCU is reported under the
    // user's SID.
    RegistryListing out{reg::join(full), reg::sub_keys(db, *id), {}};
    for (auto& v : reg::values(db, *id)) out.values.push_back({v.name, v.type, std::move(v.data)});
    return out;
  });
}

OsResult<bool> key_exists(Machine& machine, std::string_view path, bool view32) {
  return machine.impl().admin<bool>(
      [&](Db& db) -> OsResult<bool> { return reg::find(db, HV_TRY(resolve(db, path, view32))).has_value(); });
}

OsResult<void> delete_key(Machine& machine, std::string_view path, bool view32) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    auto full = HV_TRY(resolve(db, path, view32));
    // A path of one part is a bare root such as HKLM and is refused. HKLM\SOFTWARE has two parts
    // and passes, although RegDeleteTreeW on the simulated machine refuses it.
    if (full.size() <= 1) return os_fail(kErrorAccessDenied);
    auto id = reg::find(db, full);
    if (!id) return os_fail(kErrorFileNotFound);
    // The false means the key itself goes too, not just what is below it.
    reg::remove_tree(db, *id, false);
    return {};
  });
}

OsResult<void> delete_value(Machine& machine, std::string_view path, std::string_view name, bool view32) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    auto id = HV_TRY(existing(db, path, view32));
    if (!reg::remove_value(db, id, name)) return os_fail(kErrorFileNotFound);
    return {};
  });
}

OsResult<void> deny_access(Machine& machine, std::string_view path, Dword rights, bool view32) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    // These are the rights that creating or opening a key later tests the request against; handles
    // already open keep the rights they were given.
    reg::set_denied_access(db, HV_TRY(existing(db, path, view32)), rights);
    return {};
  });
}

}  // namespace platform::sim::admin
