// hv-platform reg: registry queries and changes through the registry facility.
#include <functional>

#include "args.hpp"
#include "platform/reg_data.hpp"
#include "platform/registry.hpp"
#include "platform/utf16.hpp"

namespace hv_platform {

namespace {

using platform::Dword;
using platform::Hkey;
using platform::OsError;
using platform::OsResult;
using platform::Registry;

struct KeyName {
  Hkey root;
  std::string root_name;
  std::u16string sub_key;
  std::string text() const {
    auto sub = platform::from_utf16_lossy(sub_key);
    return sub.empty() ? root_name : root_name + "\\" + sub;
  }
};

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
  for (auto& c : root) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& r : kRoots) {
    if (root != r.full && root != r.short_name) continue;
    std::string sub = cut == std::string::npos ? "" : text.substr(cut + 1);
    return KeyName{r.key, r.full, platform::to_utf16(sub)};
  }
  return std::nullopt;
}

std::optional<Dword> parse_view(const Args& args) {
  auto view = args.option("view");
  if (!view) return Dword{0};
  if (*view == "32") return platform::kKeyWow64_32Key;
  if (*view == "64") return platform::kKeyWow64_64Key;
  return std::nullopt;
}

// Closes a key when it goes out of scope.
struct OpenKey {
  Registry& registry;
  Hkey key;
  ~OpenKey() { (void)registry.close_key(key); }
};

OsResult<std::vector<std::byte>> read_value(Registry& r, Hkey key, std::u16string_view name,
                                            Dword& type) {
  Dword size = 0;
  if (auto q = r.query_value(key, name, &type, nullptr, &size); !q) return std::unexpected(q.error());
  std::vector<std::byte> data(size);
  if (auto q = r.query_value(key, name, &type, data.data(), &size); !q)
    return std::unexpected(q.error());
  data.resize(size);
  return data;
}

void print_value(std::u16string_view name, Dword type, const std::vector<std::byte>& data) {
  auto type_name = platform::reg_type_name(type);
  fmt::print("    {}    {}    {}\n", name.empty() ? "(Default)" : platform::from_utf16_lossy(name),
             type_name.empty() ? fmt::format("REG_0x{:x}", type) : std::string(type_name),
             platform::reg_data::to_display(type, data));
}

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

OsResult<void> print_key(Registry& r, Hkey key, const std::string& path, bool recursive) {
  fmt::print("{}\n", path);
  auto values = enumerate<platform::EnumeratedValue>([&](Dword i) { return r.enum_value(key, i); });
  if (!values) return std::unexpected(values.error());
  for (const auto& v : *values) {
    Dword type = 0;
    auto data = read_value(r, key, v.name, type);
    if (!data) return std::unexpected(data.error());
    print_value(v.name, type, *data);
  }
  auto subs = enumerate<std::u16string>([&](Dword i) { return r.enum_key(key, i); });
  if (!subs) return std::unexpected(subs.error());
  fmt::print("\n");
  for (const auto& s : *subs) {
    auto child_path = path + "\\" + platform::from_utf16_lossy(s);
    if (!recursive) {
      fmt::print("{}\n", child_path);
      continue;
    }
    auto child = r.open_key(key, s, 0, platform::kKeyRead);
    if (!child) return std::unexpected(child.error());
    OpenKey close{r, *child};
    if (auto p = print_key(r, *child, child_path, true); !p) return p;
  }
  return {};
}

int query(Registry& r, const KeyName& name, Dword view, const Args& args) {
  auto key = r.open_key(name.root, name.sub_key, 0, platform::kKeyRead | view);
  if (!key) return fail_with(key.error());
  OpenKey close{r, *key};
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

std::optional<std::pair<Dword, std::vector<std::byte>>> parse_data(const std::string& type,
                                                                   const std::string& data) {
  namespace rd = platform::reg_data;
  if (type == "REG_SZ") return std::pair{platform::kRegSz, rd::sz(data)};
  if (type == "REG_EXPAND_SZ") return std::pair{platform::kRegExpandSz, rd::sz(data)};
  if (type == "REG_NONE") return std::pair{platform::kRegNone, std::vector<std::byte>{}};
  if (type == "REG_MULTI_SZ") {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (!data.empty()) {
      auto end = data.find("\\0", start);
      items.push_back(data.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    return std::pair{platform::kRegMultiSz, rd::multi_sz(items)};
  }
  if (type == "REG_DWORD" || type == "REG_QWORD") {
    auto n = parse_number(data);
    if (!n) return std::nullopt;
    if (type == "REG_QWORD") return std::pair{platform::kRegQword, rd::qword(*n)};
    if (*n > 0xFFFFFFFFu && *n < 0xFFFFFFFF80000000u) return std::nullopt;
    return std::pair{platform::kRegDword, rd::dword(static_cast<std::uint32_t>(*n))};
  }
  if (type == "REG_BINARY") {
    if (data.size() % 2 != 0) return std::nullopt;
    std::vector<std::byte> bytes;
    for (std::size_t i = 0; i < data.size(); i += 2) {
      auto n = parse_number("0x" + data.substr(i, 2));
      if (!n) return std::nullopt;
      bytes.push_back(static_cast<std::byte>(*n));
    }
    return std::pair{platform::kRegBinary, bytes};
  }
  return std::nullopt;
}

int set(Registry& r, const KeyName& name, Dword view, const Args& args) {
  auto type = args.option("type");
  auto data = args.option("data");
  std::optional<std::pair<Dword, std::vector<std::byte>>> value;
  if (type || data) {
    value = parse_data(type.value_or("REG_SZ"), data.value_or(""));
    if (!value) return usage_error("the data does not fit the type");
  }
  auto key = r.create_key(name.root, name.sub_key, 0, platform::kKeyWrite | view);
  if (!key) return fail_with(key.error());
  OpenKey close{r, key->key};
  if (!value) return kExitOk;
  auto set = r.set_value(key->key, platform::to_utf16(args.option("value").value_or("")),
                         value->first, value->second);
  if (!set) return fail_with(set.error());
  return kExitOk;
}

int remove(Registry& r, const KeyName& name, Dword view, const Args& args) {
  if (auto value = args.option("value")) {
    auto key = r.open_key(name.root, name.sub_key, 0, platform::kKeyWrite | view);
    if (!key) return fail_with(key.error());
    OpenKey close{r, *key};
    if (auto d = r.delete_value(*key, platform::to_utf16(*value)); !d) return fail_with(d.error());
    return kExitOk;
  }
  auto root = r.open_key(name.root, u"", 0, platform::kKeyAllAccess | view);
  if (!root) return fail_with(root.error());
  OpenKey close{r, *root};
  if (auto d = r.delete_tree(*root, name.sub_key); !d) return fail_with(d.error());
  return kExitOk;
}

}  // namespace

int reg_command(platform::sim::Machine& machine, const Args& args) {
  if (args.words.size() != 2) return usage_error("reg needs a verb and a key");
  auto name = parse_key(args.words[1]);
  if (!name) return usage_error("unknown root key in " + args.words[1]);
  auto view = parse_view(args);
  if (!view) return usage_error("--view is 32 or 64");
  auto registry = machine.backends().registry;
  const auto& verb = args.words[0];
  if (verb == "query") return query(*registry, *name, *view, args);
  if (verb == "set") return set(*registry, *name, *view, args);
  if (verb == "delete") return remove(*registry, *name, *view, args);
  return usage_error("reg verbs are query, set and delete");
}

}  // namespace hv_platform
