// The registry facility on the simulated machine.
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/registry_store.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kRegistryFacility = "registry";
// These bits choose the 32-bit or 64-bit view of a path. They are not rights and must not reach
// the stored access of a handle.
constexpr Dword kViewBits = kKeyWow64_32Key | kKeyWow64_64Key;
// This bit and the three generic ones each stand for a set of rights, so they are replaced by key
// rights before anything is compared or stored.
constexpr Dword kMaximumAllowed = 0x02000000;
constexpr Dword kGenericRead = 0x80000000;
constexpr Dword kGenericWrite = 0x40000000;
constexpr Dword kGenericAll = 0x10000000;
// Counted in UTF-16 units, as the caller passes the name, not in the bytes it is stored as.
constexpr std::size_t kMaxValueName = 16383;

// The rights a request asks for, generic and maximum rights mapped to key rights.
Dword requested_rights(Dword access) {
  // Asking for kGenericRead with kKeyWow64_32Key leaves 0 here, and the lines below then add
  // kKeyRead.
  Dword rights = access & ~(kViewBits | kMaximumAllowed | kGenericRead | kGenericWrite | kGenericAll);
  if (access & (kGenericAll | kMaximumAllowed)) rights |= kKeyAllAccess;
  if (access & kGenericRead) rights |= kKeyRead;
  if (access & kGenericWrite) rights |= kKeyWrite;
  return rights;
}

// Handles refer to KeyObjects in the machine's handle table, each with the key's id, granted
// rights, view and path. Opening or creating extends the path with target_path and stores the
// rights in a new handle; the value and enumeration calls go through existing_key, which checks
// those rights and that the key is still there. The only state kept here is the value cursors.
class SimRegistry final : public Registry {
 public:
  explicit SimRegistry(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<CreatedKey> create_key(Hkey key, std::u16string_view sub_key, Dword options, Dword access) override {
    return call<CreatedKey>("RegCreateKeyExW", key, sub_key, access_detail(access),
                            [&](Db& db, const KeyObject& base) -> OsResult<CreatedKey> {
                              // Volatile keys, links and other options are refused outright,
                              // whereas open_key ignores its options.
                              if (options != 0) return os_fail(kErrorInvalidParameter);
                              auto sub = HV_TRY(reg::split(sub_key));
                              auto path = target_path(base, sub, access);
                              // Looked up before the hive check, so that creating a hive that
                              // already exists, such as HKLM\SOFTWARE, simply opens it.
                              auto existing = reg::find(db, path);
      // Hives hang directly below HKLM and HKU; nobody creates new ones, at any depth.
                              if (!existing && reg::adds_hive(db, path)) return os_fail(kErrorAccessDenied);
                              auto [id, created] = existing ? std::pair{*existing, false} : reg::create(db, path);
                              Dword rights = requested_rights(access);
                              // One denied right among those asked for refuses the whole call; the
                              // handle is never granted just the remaining rights.
                              if (reg::denied_access(db, id) & rights) return os_fail(kErrorAccessDenied);
                              auto handle = add_handle(id, rights, access, base, std::move(path));
                              return CreatedKey{handle, created ? kRegCreatedNewKey : kRegOpenedExistingKey};
                            });
  }

  OsResult<Hkey> open_key(Hkey key, std::u16string_view sub_key, Dword /*options*/, Dword access) override {
    return call<Hkey>("RegOpenKeyExW", key, sub_key, access_detail(access),
                      [&](Db& db, const KeyObject& base) -> OsResult<Hkey> {
                        auto sub = HV_TRY(reg::split(sub_key));
                        auto path = target_path(base, sub, access);
                        auto id = reg::find(db, path);
                        if (!id) return os_fail(kErrorFileNotFound);
                        Dword rights = requested_rights(access);
                        if (reg::denied_access(db, *id) & rights) return os_fail(kErrorAccessDenied);
                        // The denied rights are tested only when a handle is made, so a later
                        // change to them does not affect this one.
                        return add_handle(*id, rights, access, base, std::move(path));
                      });
  }

  OsResult<void> close_key(Hkey key) override {
    auto& m = machine_->impl();
    // Does not use the shared call helper: a predefined root needs no lookup, and for a handle the
    // removal itself is the test for validity.
    return m.call<void>(kRegistryFacility, "RegCloseKey", subject_of(key, {}), "", [&](Db&) -> OsResult<void> {
      // Closing a predefined root succeeds and does nothing, so it stays usable.
      if (is_predefined_key(key)) return {};
      if (!m.handles.remove<KeyObject>(key.value)) return os_fail(kErrorInvalidHandle);
      // Without this the map would keep an entry for a handle that is gone.
      forget_cursor(key);
      return {};
    });
  }

  OsResult<void> query_value(Hkey key, std::u16string_view value_name, Dword* type, std::byte* data,
                             Dword* data_size) override {
    return call<void>("RegQueryValueExW", key, {}, to_wtf8(value_name),
                      [&](Db& db, const KeyObject& base) -> OsResult<void> {
                        auto id = HV_TRY(existing_key(db, base, kKeyQueryValue));
                        auto stored = reg::value(db, id, to_wtf8(value_name));
                        if (!stored) return os_fail(kErrorFileNotFound);
                        // Set before the size checks, so the caller learns the type even when
                        // asking only for the size or when the buffer is too small.
                        if (type) *type = stored->type;
                        auto size = static_cast<Dword>(stored->data.size());
                        // No buffer means the caller wants the size, or with no size pointer
                        // either, just whether the value exists.
                        if (!data) {
                          if (data_size) *data_size = size;
                          return {};
                        }
                        if (!data_size) return os_fail(kErrorInvalidParameter);
                        // Must be read before the next line overwrites it. With 10 bytes stored
                        // and a buffer of 4, fits is false, *data_size becomes 10 and nothing is
                        // copied, so the caller can retry with 10.
                        bool fits = *data_size >= size;
                        *data_size = size;
                        if (!fits) return os_fail(kErrorMoreData);
                        // An empty vector may return a null data pointer, which memcpy must not be
                        // given even for zero bytes.
                        if (size > 0) std::memcpy(data, stored->data.data(), size);
                        return {};
                      });
  }

  OsResult<void> set_value(Hkey key, std::u16string_view value_name, Dword type,
                           std::span<const std::byte> data) override {
    auto detail = fmt::format("{} {} ({} bytes)", to_wtf8(value_name), type_text(type), data.size());
    return call<void>("RegSetValueExW", key, {}, detail, [&](Db& db, const KeyObject& base) -> OsResult<void> {
      auto id = HV_TRY(existing_key(db, base, kKeySetValue));
      // The size must fit a Dword, or query_value would report a wrapped size for it.
      if (value_name.size() > kMaxValueName || data.size() > 0xFFFFFFFFu) return os_fail(kErrorInvalidParameter);
      reg::put_value(db, id, to_wtf8(value_name), type, data);
      return {};
    });
  }

  OsResult<void> delete_value(Hkey key, std::u16string_view value_name) override {
    return call<void>("RegDeleteValueW", key, {}, to_wtf8(value_name),
                      [&](Db& db, const KeyObject& base) -> OsResult<void> {
                        // Deleting a value counts as writing to its key, so it needs the same
                        // right as setting one.
                        auto id = HV_TRY(existing_key(db, base, kKeySetValue));
                        if (!reg::remove_value(db, id, to_wtf8(value_name))) return os_fail(kErrorFileNotFound);
                        return {};
                      });
  }

  OsResult<void> delete_tree(Hkey key, std::u16string_view sub_key) override {
    return call<void>("RegDeleteTreeW", key, sub_key, "", [&](Db& db, const KeyObject& base) -> OsResult<void> {
      // The base handle must hold both rights and its key must still exist, even if sub_key names
      // another key below it; the id itself is not needed.
      HV_TRY(existing_key(db, base, kKeyEnumerateSubKeys | kKeyQueryValue));
      auto sub = HV_TRY(reg::split(sub_key));
      // Access 0 carries no view bits, so the view is the one the handle was opened with.
      auto path = target_path(base, sub, 0);
      auto id = reg::find(db, path);
      if (!id) return os_fail(kErrorFileNotFound);
      // An empty sub key empties the handle's own key but keeps it. For the check below,
      // HKLM\SOFTWARE has 2 parts: it cannot be deleted as a sub key of HKLM, but a handle on it
      // can be emptied. A handle on HKLM itself, 1 part, cannot.
      bool keep = sub.empty();
      // Hives (HKLM\SOFTWARE, HKU\<sid>, ...) and the roots cannot be
      // deleted; emptying a root would delete its hives.
      if (path.size() <= (keep ? 1u : 2u)) return os_fail(kErrorAccessDenied);
      // Tests what is denied on the target, not the handle's rights, and does not look at the keys
      // below it.
      if (!keep && (reg::denied_access(db, *id) & kDeleteAccess)) return os_fail(kErrorAccessDenied);
      reg::remove_tree(db, *id, keep);
      return {};
    });
  }

  OsResult<std::u16string> enum_key(Hkey key, Dword index) override {
    return call<std::u16string>("RegEnumKeyExW", key, {}, fmt::format("{}", index),
                                [&](Db& db, const KeyObject& base) -> OsResult<std::u16string> {
                                  auto id = HV_TRY(existing_key(db, base, kKeyEnumerateSubKeys));
                                  // Read afresh for every index, so a key deleted during a loop
                                  // shifts the later ones down and the loop skips one. Callers
                                  // that delete as they go should ask for index 0 again.
                                  auto names = reg::sub_keys(db, id);
                                  if (index >= names.size()) return os_fail(kErrorNoMoreItems);
                                  return from_wtf8(names[index]);
                                });
  }

  OsResult<EnumeratedValue> enum_value(Hkey key, Dword index) override {
    return call<EnumeratedValue>("RegEnumValueW", key, {}, fmt::format("{}", index),
                                 [&](Db& db, const KeyObject& base) -> OsResult<EnumeratedValue> {
                                   auto id = HV_TRY(existing_key(db, base, kKeyQueryValue));
                                   auto v = value_at_index(db, key, id, index);
                                   if (!v) return os_fail(kErrorNoMoreItems);
                                   // Gives the size of the data but not the data; the caller
                                   // fetches that with query_value.
                                   return EnumeratedValue{from_wtf8(v->name), v->type, v->size};
                                 });
  }

 private:
  // Where a handle's enumeration of values stands: the index it gave last
  // and that value's row.
  struct ValueCursor {
    // A cursor counts only while the handle still leads to this key; a predefined root is looked
    // up by path, so its id can change.
    std::int64_t key_id = 0;
    Dword index = 0;
    std::int64_t row = 0;
  };

  // The value at `index` of the key: a loop over the indexes in order
  // continues from its cursor with one seek per value, so enumerating a key
  // is linear; any other index walks the positions before it. The cursor
  // follows the value it gave last, so a value deleted before it during the
  // loop makes the loop skip none of the rest.
  std::optional<reg::ListedValue> value_at_index(Db& db, Hkey key, std::int64_t id, Dword index) {
    // Copied out under the lock, which is then released so that it is not held during the database
    // reads below.
    std::optional<ValueCursor> cursor;
    {
      std::lock_guard lock(cursors_mutex_);
      if (auto it = value_cursors_.find(key.value); it != value_cursors_.end() && it->second.key_id == id)
        cursor = it->second;
    }
    std::optional<reg::ListedValue> v;
    // After index 2, index 3 takes the value following the remembered row, wherever that row now
    // stands in the order.
    if (cursor && index == cursor->index + 1) v = reg::value_after(db, id, cursor->row);
    else if (cursor && index == cursor->index) v = reg::value_in_row(db, id, cursor->row);
    // Covers a first call, a jump, and a repeated index whose row has gone. An empty result from
    // the next step means the end and must not fall back: after a value was added earlier in the
    // order, counting positions could give the last value a second time.
    if (!v && !(cursor && index == cursor->index + 1)) v = reg::value_at(db, id, index);
    std::lock_guard lock(cursors_mutex_);
    // Each hit moves the cursor on, and running off the end drops it, so the next loop starts
    // fresh.
    if (v) value_cursors_[key.value] = ValueCursor{id, index, v->row};
    else value_cursors_.erase(key.value);
    return v;
  }

  void forget_cursor(Hkey key) {
    std::lock_guard lock(cursors_mutex_);
    value_cursors_.erase(key.value);
  }

  // Runs one call on the key `key` names: a predefined root or a handle of ours.
  template <class T, class Body>
  OsResult<T> call(std::string_view operation, Hkey key, std::u16string_view sub_key, const std::string& detail,
                   Body&& body) {
    // The key is looked up before the machine's call, but a bad handle is reported inside it, so
    // the failed operation still passes through the call with its subject and detail.
    auto& m = machine_->impl();
    auto base = key_object(key);
    std::string subject = subject_of(key, sub_key);
    return m.call<T>(kRegistryFacility, operation, subject, detail, [&](Db& db) -> OsResult<T> {
      if (!base) return os_fail(kErrorInvalidHandle);
      return body(db, *base);
    });
  }

  // The handle's key, or a predefined root with every right.
  std::optional<KeyObject> key_object(Hkey key) {
    if (is_predefined_key(key)) {
      auto path = reg::predefined_path(key);
      if (!path) return std::nullopt;
      // The id 0 marks a predefined root. existing_key then finds the key by path on each use,
      // since a root has no handle that could remember an id.
      return KeyObject{.key_id = 0, .access = kKeyAllAccess, .view32 = false, .path = *path};
    }
    return machine_->impl().handles.get<KeyObject>(key.value);
  }

  std::string subject_of(Hkey key, std::u16string_view sub_key) {
    auto base = key_object(key);
    // A handle that is not in the table is shown by its number, such as 0x1c.
    std::string out = base ? reg::join(base->path) : fmt::format("0x{:x}", key.value);
    if (!sub_key.empty()) out += "\\" + to_wtf8(sub_key);
    return out;
  }

  static std::string access_detail(Dword access) { return fmt::format("access 0x{:x}", access); }
  static std::string type_text(Dword type) {
    auto name = reg_type_name(type);
    // A type without a known name is shown by its number, since set_value stores whatever type it
    // is given.
    return name.empty() ? fmt::format("type {}", type) : std::string(name);
  }

  static reg::Path target_path(const KeyObject& base, const reg::Path& sub, Dword access) {
    // The 32-bit flag wins if both are set, and with neither the view is inherited: a key opened
    // with kKeyWow64_32Key passes the 32-bit view on to sub keys opened through it.
    bool view32 = (access & kKeyWow64_32Key) ? true : (access & kKeyWow64_64Key) ? false : base.view32;
    reg::Path path = base.path;
    path.insert(path.end(), sub.begin(), sub.end());
    return reg::in_view(std::move(path), view32);
  }

  // The key a handle names, if it still exists and the handle has `rights`.
  static OsResult<std::int64_t> existing_key(Db& db, const KeyObject& base, Dword rights) {
    // Every bit must be held: with access 0x1 and rights 0x9 the result is 0x1, not 0x9, and the
    // call is refused.
    if ((base.access & rights) != rights) return os_fail(kErrorAccessDenied);
    if (base.key_id == 0) {  // a predefined root: its key may be missing
      auto id = reg::find(db, base.path);
      if (!id) return os_fail(kErrorFileNotFound);
      return *id;
    }
    // A handle outlives its key. Once the key is deleted, calls on the handle give
    // kErrorKeyDeleted, even if a key with the same path but another id is made later.
    if (!reg::exists(db, base.key_id)) return os_fail(kErrorKeyDeleted);
    return base.key_id;
  }

  Hkey add_handle(std::int64_t id, Dword rights, Dword access, const KeyObject& base, reg::Path path) {
    // Must choose the view exactly as target_path does, or sub keys opened through this handle
    // would resolve in a different view from the handle's own path.
    bool view32 = (access & kKeyWow64_32Key) ? true : (access & kKeyWow64_64Key) ? false : base.view32;
    auto h = machine_->impl().handles.add(
        KeyObject{.key_id = id, .access = rights, .view32 = view32, .path = std::move(path)});
    return Hkey{h};
  }

  std::shared_ptr<Machine> machine_;
  // Guards value_cursors_ alone.
  std::mutex cursors_mutex_;
  // Keyed by handle, not by key, so two handles on one key enumerate independently. An entry goes
  // when its loop reaches the end or its handle is closed.
  std::unordered_map<std::uint64_t, ValueCursor> value_cursors_;
};

}  // namespace

std::shared_ptr<Registry> make_sim_registry(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimRegistry>(std::move(machine));
}

}  // namespace platform::sim
