// Registry keys and values in the machine database. Paths are lists of WTF-8
// components, the hive ("HKEY_LOCAL_MACHINE" or "HKEY_USERS") first. Names
// are case-insensitive (ASCII letters) and keep the case they were created with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/registry.hpp"
#include "sim/database.hpp"

namespace platform::sim::reg {

using Path = std::vector<std::string>;

inline constexpr std::string_view kMachineHive = "HKEY_LOCAL_MACHINE";
inline constexpr std::string_view kUsersHive = "HKEY_USERS";

std::string fold(std::string_view name);
bool same_name(std::string_view a, std::string_view b);

// "A\B\C" into components. An empty text is no components; one trailing
// backslash is ignored; an empty component is ERROR_BAD_PATHNAME, one longer
// than 255 units ERROR_INVALID_PARAMETER.
OsResult<Path> split(std::u16string_view sub_key);
std::string join(std::span<const std::string> path);
// The 32-bit view: HKLM\SOFTWARE\X is HKLM\SOFTWARE\WOW6432Node\X.
Path in_view(Path path, bool view32);
// The key of a predefined root, or nothing for an unknown one.
std::optional<Path> predefined_path(Hkey key);

struct StoredValue {
  std::string name;
  Dword type = kRegNone;
  std::vector<std::byte> data;
};

std::optional<std::int64_t> find(Db& db, std::span<const std::string> path);
// Creates the missing keys; the id and whether the last key is new.
std::pair<std::int64_t, bool> create(Db& db, std::span<const std::string> path);
// Whether creating the path would add a key directly below a root (a new hive).
bool adds_hive(Db& db, std::span<const std::string> path);
bool exists(Db& db, std::int64_t key);
Dword denied_access(Db& db, std::int64_t key);
void set_denied_access(Db& db, std::int64_t key, Dword mask);

std::optional<StoredValue> value(Db& db, std::int64_t key, std::string_view name);
void put_value(Db& db, std::int64_t key, std::string_view name, Dword type, std::span<const std::byte> data);
bool remove_value(Db& db, std::int64_t key, std::string_view name);
// The key and everything beneath it; with `keep_key`, only what is beneath.
void remove_tree(Db& db, std::int64_t key, bool keep_key);

std::vector<std::string> sub_keys(Db& db, std::int64_t key);  // sorted
std::vector<StoredValue> values(Db& db, std::int64_t key);      // in creation order

// One value of a key as enumeration lists it: its row (rows of one key rise
// in creation order), name, type and data size.
struct ListedValue {
  std::int64_t row = 0;
  std::string name;
  Dword type = kRegNone;
  Dword size = 0;
};
// The value at `position` in creation order (walks the positions before it).
std::optional<ListedValue> value_at(Db& db, std::int64_t key, Dword position);
// The first value made after the one in `row` (one seek).
std::optional<ListedValue> value_after(Db& db, std::int64_t key, std::int64_t row);
// The value in `row`, if it is still there.
std::optional<ListedValue> value_in_row(Db& db, std::int64_t key, std::int64_t row);

}  // namespace platform::sim::reg
