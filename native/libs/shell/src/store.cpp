/*
 * Keeps named JSON objects in memory, each read from its file on first use, and writes one back
 * only when `save` is called. Public methods take the mutex and, for the most part, go through
 * `open`, which returns a pointer into the shared map; that pointer must not be used after the
 * lock is released. The private helpers do not lock, so they need a caller that does, and a public
 * method must not call another while holding the lock.
 */
#include "shell/store.hpp"

#include <fstream>
#include <sstream>

#include "platform/host_files.hpp"

namespace shell {

// Joining an absolute path would discard `folder_`, and ".." would climb out of it. Any ".." part
// is refused, even in "a/../b", which would stay inside.
Result<std::filesystem::path> Store::file_of(const std::string& store) const {
  std::filesystem::path rel(store);
  if (store.empty() || rel.is_absolute()) return fail(ShellError::Kind::Store, "invalid store path: " + store);
  for (const auto& part : rel)
    if (part == "..") return fail(ShellError::Kind::Store, "invalid store path: " + store);
  return folder_ / rel;
}

Result<nlohmann::ordered_json> Store::read_file(const std::string& store) const {
  auto file = file_of(store);
  if (!file) return std::unexpected(file.error());
  std::ifstream in(*file, std::ios::binary);
  // A file that cannot be opened counts as an empty store, so a new store needs no creation step.
  if (!in) return nlohmann::ordered_json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return fail(ShellError::Kind::Store, "store file is not a JSON object: " + file->string());
  return doc;
}

Result<nlohmann::ordered_json*> Store::open(const std::string& store) {
  auto it = stores_.find(store);
  if (it != stores_.end()) return &it->second;
  // A failed read is not cached, so the next call tries the file again.
  auto doc = read_file(store);
  if (!doc) return std::unexpected(doc.error());
  return &stores_.emplace(store, std::move(*doc)).first->second;
}

Result<void> Store::load(const std::string& store) {
  std::lock_guard lock(mutex_);
  auto doc = open(store);
  if (!doc) return std::unexpected(doc.error());
  return {};
}

// Asks without loading, whereas `has` and `get` read the file if needed.
bool Store::is_loaded(const std::string& store) const {
  std::lock_guard lock(mutex_);
  return stores_.contains(store);
}

Result<nlohmann::json> Store::get(const std::string& store, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto doc = open(store);
  if (!doc) return std::unexpected(doc.error());
  auto it = (*doc)->find(key);
  // An absent key gives null, the same as a stored null; `has` tells them apart.
  return it == (*doc)->end() ? nlohmann::json(nullptr) : nlohmann::json(*it);
}

Result<void> Store::set(const std::string& store, const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  auto doc = open(store);
  if (!doc) return std::unexpected(doc.error());
  (**doc)[key] = value;
  return {};
}

Result<bool> Store::has(const std::string& store, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto doc = open(store);
  if (!doc) return std::unexpected(doc.error());
  return (*doc)->contains(key);
}

Result<bool> Store::erase(const std::string& store, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto doc = open(store);
  if (!doc) return std::unexpected(doc.error());
  return (*doc)->erase(key) > 0;
}

// The store stays loaded as an empty object, so its old contents do not return from the file
// unless `reload` is called.
Result<void> Store::clear(const std::string& store) {
  std::lock_guard lock(mutex_);
  auto doc = open(store);
  if (!doc) return std::unexpected(doc.error());
  **doc = nlohmann::ordered_json::object();
  return {};
}

Result<nlohmann::json> Store::entries(const std::string& store) {
  std::lock_guard lock(mutex_);
  auto doc = open(store);
  if (!doc) return std::unexpected(doc.error());
  nlohmann::json out = nlohmann::json::array();
  // Each entry is a two-element array, in the store's own key order: {"b":1,"a":2} gives
  // [["b",1],["a",2]].
  for (const auto& [k, v] : (*doc)->items()) out.push_back({k, nlohmann::json(v)});
  return out;
}

Result<void> Store::save(const std::string& store) {
  std::lock_guard lock(mutex_);
  auto doc = open(store);
  if (!doc) return std::unexpected(doc.error());
  // This needs no check: a store gets into the map only through `read_file`, which has already
  // accepted the same name.
  auto file = file_of(store);
  std::error_code ec;
  // The error code is not examined; if the folder is missing, opening the temporary file fails and
  // reports it.
  std::filesystem::create_directories(file->parent_path(), ec);
  auto temp = *file;
  temp += ".tmp";
  {
    // The inner scope ends the file's life before the move. The old store file is untouched until
    // the new text is written and closed, so a failed write does not damage it.
    auto out = platform::HostFile::open(temp, {platform::FileOpen::CreateAlways});
    if (!out || !out->write_all((*doc)->dump(2)) || !out->close())
      return fail(ShellError::Kind::Io, "cannot write " + temp.string());
  }
  if (auto moved = platform::move_file(temp, *file, platform::kMoveFileReplaceExisting); !moved)
    return fail(ShellError::Kind::Io, moved.error().message());
  return {};
}

Result<void> Store::reload(const std::string& store) {
  std::lock_guard lock(mutex_);
  // Goes round `open` to get past the cached copy. Unsaved changes are lost on success, but a
  // failed read leaves the copy in memory as it was.
  auto doc = read_file(store);
  if (!doc) return std::unexpected(doc.error());
  stores_[store] = std::move(*doc);
  return {};
}

}  // namespace shell
