// The key-value store: JSON documents in the app data folder, one per store
// path, loaded on first use and written atomically on save.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/error.hpp"

namespace shell {

class Store {
 public:
  explicit Store(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The file of a store path; a path that leaves the folder is refused.
  Result<std::filesystem::path> file_of(const std::string& store) const;
  Result<void> load(const std::string& store);
  bool is_loaded(const std::string& store) const;
  Result<nlohmann::json> get(const std::string& store, const std::string& key);
  Result<void> set(const std::string& store, const std::string& key, nlohmann::json value);
  Result<bool> has(const std::string& store, const std::string& key);
  Result<bool> erase(const std::string& store, const std::string& key);
  Result<void> clear(const std::string& store);
  Result<nlohmann::json> entries(const std::string& store);
  Result<void> save(const std::string& store);
  Result<void> reload(const std::string& store);

 private:
  Result<nlohmann::ordered_json*> open(const std::string& store);
  Result<nlohmann::ordered_json> read_file(const std::string& store) const;

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::ordered_json> stores_;
};

}  // namespace shell
