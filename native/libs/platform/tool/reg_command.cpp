// hv-platform reg: registry queries and changes through the registry facility.
#include <expected>
#include <functional>
#include <memory>

#include "args.hpp"
#include "platform/reg_data.hpp"
#include "platform/registry.hpp"
#include "platform/scoped_key.hpp"
#include "platform/utf16.hpp"

namespace hv_platform {

namespace {

using platform::Dword;
using platform::Hkey;
using platform::OsError;
using platform::OsResult;
using platform::Registry;
using SharedRegistry = std::shared_ptr<Registry>;

// A parsed key: the predefined root handle, the root's long name for output, and the path below
// it. An empty sub_key means the root itself, and text() then adds no backslash.
struct KeyName {
  Hkey root;
  std::string root_name;
  std::u16string sub_key;
  std::string text() const {
    auto sub = platform::from_utf16_lossy(sub_key);
    return sub.empty() ? root_name : root_name + "\\" + sub;
  }
};

// Splits at the first backslash and matches the part before it against the long and short root
// names in any letter case. For example "hklm\Software\X" gives the HKEY_LOCAL_MACHINE root and
// the sub key "Software\X", whose case is kept. An unknown root gives nullopt.
std::optional<KeyName> parse_key(const std::string& text) {
  struct Root {
    const char* full;
    const char* short_name;
    Hkey key;
  };
  static constexpr Root kRoots[] = {
      {"HKEY_LOCAL_MACHINE", "HKLM", platform::kHkeyLocalMachine},
      {"HKEY_USERS", "HKU", platform::kHkeyUsers},
      {"HKEY_CLASSES_ROOT", "HKCR", platform::kHkeyClassesRoot},
      {"HKEY_CURRENT_CONFIG", "HKCC", platform::kHkeyCurrentConfig},
      {"HKEY_CURRENT_USER", "HKCU", platform::kHkeyCurrentUser},
  };
  auto cut = text.find('\\');
  std::string root = text.substr(0, cut);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (auto& c : root) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& r : kRoots) {
    if (root != r.full && root != r.short_name) continue;
    // Without the npos test, cut + 1 would wrap to 0 and a bare "HKLM" would become its own sub
    // key.
    std::string sub = cut == std::string::npos ? "" : text.substr(cut + 1);
    return KeyName{r.key, r.full, platform::to_utf16(sub)};
  }
  return std::nullopt;
}

// Gives the access flag that callers OR into the rights they open a key with. 0 means no view was
// asked for and leaves those rights unchanged; nullopt means the option had some other text.
std::optional<Dword> parse_view(const Args& args) {
  auto view = args.option("view");
  if (!view) return Dword{0};
  if (*view == "32") return platform::kKeyWow64_32Key;
  if (*view == "64") return platform::kKeyWow64_64Key;
  return std::nullopt;
}

// Asks twice: the first call passes no buffer and only learns the size, the second fills a buffer
// of that size. An error from either call is returned, with no retry.
OsResult<std::vector<std::byte>> read_value(const SharedRegistry& r, Hkey key, std::u16string_view name, Dword& type) {
  Dword size = 0;
  if (auto q = r->query_value(key, name, &type, nullptr, &size); !q) return std::unexpected(q.error());
  std::vector<std::byte> data(size);
  if (auto q = r->query_value(key, name, &type, data.data(), &size); !q) return std::unexpected(q.error());
  // The second call writes the size again, so the buffer is cut to what that call reported.
  data.resize(size);
  return data;
}

// The value with the empty name is the key's default value and is shown as (Default). A type
// without a known name is shown in hex, so type 0x20 would print as REG_0x20.
void print_value(std::u16string_view name, Dword type, const std::vector<std::byte>& data) {
  auto type_name = platform::reg_type_name(type);
  fmt::print("    {}    {}    {}\n", name.empty() ? "(Default)" : platform::from_utf16_lossy(name),
             type_name.empty() ? fmt::format("REG_0x{:x}", type) : std::string(type_name),
             platform::reg_data::to_display(type, data));
}

// Calls `next` with 0, 1, 2 and so on until it reports that there are no more items, which is the
// normal end. Any other error is returned and the items gathered so far are dropped. T must be
// named by the caller because it cannot be deduced from the arguments.
template <class T, class Next>
OsResult<std::vector<T>> enumerate(Next next) {
  std::vector<T> out;
  for (Dword i = 0;; ++i) {
    auto item = next(i);
    if (!item) {
      if (item.error().is_win32(platform::kErrorNoMoreItems)) return out;
      return std::unexpected(item.error());
    }
    out.push_back(std::move(*item));
  }
}

// Prints the key's path, its values, a blank line and then its sub keys. Without `recursive` a sub
// key is just one line with its path; with it, each sub key is opened and printed the same way.
// Lines already printed stay when a later step fails.
OsResult<void> print_key(const SharedRegistry& r, Hkey key, const std::string& path, bool recursive) {
  fmt::print("{}\n", path);
  // The enumeration supplies the names; the type and data of each value are then fetched by
  // read_value.
  auto values = enumerate<platform::EnumeratedValue>([&](Dword i) { return r->enum_value(key, i); });
  if (!values) return std::unexpected(values.error());
  for (const auto& v : *values) {
    Dword type = 0;
    auto data = read_value(r, key, v.name, type);
    if (!data) return std::unexpected(data.error());
    print_value(v.name, type, *data);
  }
  // All sub key names are gathered before the first one is opened, so the descent does not run in
  // the middle of the enumeration.
  auto subs = enumerate<std::u16string>([&](Dword i) { return r->enum_key(key, i); });
  if (!subs) return std::unexpected(subs.error());
  fmt::print("\n");
  for (const auto& s : *subs) {
    auto child_path = path + "\\" + platform::from_utf16_lossy(s);
    if (!recursive) {
      fmt::print("{}\n", child_path);
      continue;
    }
    auto child = r->open_key(key, s, 0, platform::kKeyRead);
    if (!child) return std::unexpected(child.error());
    platform::ScopedKey close(r, *child);
    if (auto p = print_key(r, *child, child_path, true); !p) return p;
  }
  return {};
}

// With --value, prints the key's path and that one value, and the path appears only after the
// value has been read. Without it, the whole key goes to print_key.
int query(const SharedRegistry& r, const KeyName& name, Dword view, const Args& args) {
  auto key = r->open_key(name.root, name.sub_key, 0, platform::kKeyRead | view);
  if (!key) return fail_with(key.error());
  platform::ScopedKey close(r, *key);
  if (auto value = args.option("value")) {
    Dword type = 0;
    auto wide = platform::to_utf16(*value);
    auto data = read_value(r, *key, wide, type);
    if (!data) return fail_with(data.error());
    fmt::print("{}\n", name.text());
    print_value(wide, type, *data);
    return kExitOk;
  }
  if (auto p = print_key(r, *key, name.text(), args.flag("recursive")); !p) return fail_with(p.error());
  return kExitOk;
}

using ValueData = std::pair<Dword, std::vector<std::byte>>;

constexpr const char* kTypes = "REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE";

// Splits at the two characters backslash and zero, not at a NUL byte. For example a\0b finds the
// separator at 1, takes "a", restarts at 3 and takes "b". A trailing separator adds an empty last
// item, and empty data gives no items at all.
std::optional<ValueData> parse_multi_sz(const std::string& data) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (!data.empty()) {
    auto end = data.find("\\0", start);
    items.push_back(data.substr(start, end == std::string::npos ? end : end - start));
    // The last item has no separator after it. This break is the loop's only way out once entered,
    // because `data` does not change.
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return ValueData{platform::kRegMultiSz, platform::reg_data::multi_sz(items)};
}

// Reads two hex digits per byte, so "01ff" gives the bytes 01 and ff. An odd number of characters
// is refused, and empty data gives an empty value.
std::optional<ValueData> parse_binary(const std::string& data) {
  if (data.size() % 2 != 0) return std::nullopt;
  std::vector<std::byte> bytes;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    auto n = parse_number("0x" + data.substr(i, 2));
    if (!n) return std::nullopt;
    bytes.push_back(static_cast<std::byte>(*n));
  }
  return ValueData{platform::kRegBinary, bytes};
}

// The value of --type and --data, or why they are refused.
std::expected<ValueData, std::string> parse_data(const std::string& type, const std::string& data) {
  namespace rd = platform::reg_data;
  // Stays empty when the data cannot be turned into the type, so that all such cases share the one
  // error after the chain. An unknown type returns earlier with its own message.
  std::optional<ValueData> value;
  if (type == "REG_SZ") {
    value = ValueData{platform::kRegSz, rd::sz(data)};
  } else if (type == "REG_EXPAND_SZ") {
    value = ValueData{platform::kRegExpandSz, rd::sz(data)};
  } else if (type == "REG_NONE") {
    value = ValueData{platform::kRegNone, {}};
  } else if (type == "REG_MULTI_SZ") {
    value = parse_multi_sz(data);
  } else if (type == "REG_DWORD" || type == "REG_QWORD") {
    auto n = parse_number(data);
    if (n && type == "REG_QWORD") value = ValueData{platform::kRegQword, rd::qword(*n)};
    // Accepts 0 to 0xFFFFFFFF, and also a negative 32-bit number held in 64 bits:
    // 0xFFFFFFFFFFFFFFFF (-1) passes and the cast keeps 0xFFFFFFFF. 0x100000000 lies between the
    // two ranges and is refused, as the cast would turn it into 0.
    if (n && type == "REG_DWORD" && (*n <= 0xFFFFFFFFu || *n >= 0xFFFFFFFF80000000u))
      value = ValueData{platform::kRegDword, rd::dword(static_cast<std::uint32_t>(*n))};
  } else if (type == "REG_BINARY") {
    value = parse_binary(data);
  } else {
    return std::unexpected(fmt::format("unknown type {} (the types are {})", type, kTypes));
  }
  if (!value) return std::unexpected(fmt::format("the data does not fit the type {}", type));
  return std::move(*value);
}

// The shortest start of the key's path that does not exist yet: what a set
// creates, and what a refused set takes away again.
OsResult<std::optional<std::u16string>> first_missing_key(const SharedRegistry& r, const KeyName& name, Dword view) {
  // Tries longer and longer starts of the path. For "Software\A\B" the ends are 8, 10 and npos,
  // giving "Software", "Software\A" and the whole path; npos makes the last round and then stops
  // the loop.
  for (std::size_t end = 0; end != std::u16string::npos;) {
    end = name.sub_key.find(u'\\', end + 1);
    auto prefix = name.sub_key.substr(0, end);
    // Only an empty sub key gives an empty prefix. That is the root itself, so there is nothing to
    // create and nullopt results.
    if (prefix.empty()) continue;
    auto key = r->open_key(name.root, prefix, 0, platform::kKeyRead | view);
    // Only "not found" marks the start of the missing part. Any other failure leaves open whether
    // the key exists, so it is returned as an error.
    if (!key && key.error().is_win32(platform::kErrorFileNotFound)) return prefix;
    if (!key) return std::unexpected(key.error());
    (void)r->close_key(*key);
  }
  return std::nullopt;
}

// Deletes `sub_key`, given relative to the root, with everything below it. The view is applied
// when the root is opened, because delete_tree takes no view of its own. `name` supplies only the
// root here, which lets `set` pass a shorter path than name.sub_key.
OsResult<void> delete_key(const SharedRegistry& r, const KeyName& name, std::u16string_view sub_key, Dword view) {
  auto root = r->open_key(name.root, u"", 0, platform::kKeyAllAccess | view);
  if (!root) return std::unexpected(root.error());
  platform::ScopedKey close(r, *root);
  return r->delete_tree(*root, sub_key);
}

// Makes the key if needed, then sets the value if there is one. Without --value the data goes to
// the empty name, the key's default value.
OsResult<void> create_and_set(const SharedRegistry& r, const KeyName& name, Dword view, const Args& args,
                              const std::optional<ValueData>& value) {
  auto key = r->create_key(name.root, name.sub_key, 0, platform::kKeyWrite | view);
  if (!key) return std::unexpected(key.error());
  platform::ScopedKey close(r, key->key);
  if (!value) return {};
  return r->set_value(key->key, platform::to_utf16(args.option("value").value_or("")), value->first, value->second);
}

int set(const SharedRegistry& r, const KeyName& name, Dword view, const Args& args) {
  auto type = args.option("type");
  auto data = args.option("data");
  std::optional<ValueData> value;
  // Either option alone is enough: --data by itself is stored as REG_SZ, and --type by itself is
  // parsed with empty data. With neither, only the key is created.
  if (type || data) {
    auto parsed = parse_data(type.value_or("REG_SZ"), data.value_or(""));
    if (!parsed) return usage_error(parsed.error());
    value = std::move(*parsed);
  }
  // Must run before create_and_set, because afterwards keys that were just made look like those
  // that were there before.
  auto missing = first_missing_key(r, name, view);
  if (!missing) return fail_with(missing.error());
  auto done = create_and_set(r, name, view, args, value);
  if (done) return kExitOk;
  // A refused command changes nothing: the keys it made go again.
  if (const auto& made = *missing) {
    // Deleting the topmost new key takes the ones below it too: if only "Software" existed,
    // removing "Software\A" also removes "Software\A\B". A failed undo adds a message, but the
    // command still ends with the error that refused the set.
    if (auto undone = delete_key(r, name, *made, view); !undone)
      fmt::print(stderr, "error: the keys made for the value stay: {}\n", platform::display(undone.error()));
  }
  return fail_with(done.error());
}

// With --value only that value goes and the key stays. Without it the key is deleted with all its
// sub keys and values.
int remove(const SharedRegistry& r, const KeyName& name, Dword view, const Args& args) {
  if (auto value = args.option("value")) {
    auto key = r->open_key(name.root, name.sub_key, 0, platform::kKeyWrite | view);
    if (!key) return fail_with(key.error());
    platform::ScopedKey close(r, *key);
    if (auto d = r->delete_value(*key, platform::to_utf16(*value)); !d) return fail_with(d.error());
    return kExitOk;
  }
  if (auto d = delete_key(r, name, name.sub_key, view); !d) return fail_with(d.error());
  return kExitOk;
}

}  // namespace

// The key and the view are checked before the verb, so by the time a verb runs both are known to
// be valid.
int reg_command(platform::sim::Machine& machine, const Args& args) {
  if (args.words.size() != 2) return usage_error("reg needs a verb and a key");
  auto name = parse_key(args.words[1]);
  if (!name) return usage_error("unknown root key in " + args.words[1]);
  auto view = parse_view(args);
  if (!view) return usage_error("--view is 32 or 64");
  auto registry = machine.backends().registry;
  const auto& verb = args.words[0];
  if (verb == "query") return query(registry, *name, *view, args);
  if (verb == "set") return set(registry, *name, *view, args);
  if (verb == "delete") return remove(registry, *name, *view, args);
  return usage_error("reg verbs are query, set and delete");
}

}  // namespace hv_platform
