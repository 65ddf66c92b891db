// The handles one process holds on the simulated machine. Handles are process
// local, as on Windows; the objects they name live in the shared database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/trust.hpp"
#include "platform/types.hpp"

namespace platform::sim {

// An open registry key: the key's row, the rights granted, its view and its
// absolute path (hive first, WTF-8 components).
struct KeyObject {
  std::int64_t key_id = 0;
  Dword access = 0;
  bool view32 = false;
  std::vector<std::string> path;
};

// An access token of a user.
struct TokenObject {
  std::string user_sid;
  Dword session_id = 0;
  bool elevated = false;
};

// An open process: the process as it was when opened (a reused id with
// another start time is another process).
struct ProcessObject {
  Dword pid = 0;
  std::int64_t start_time = 0;
  Dword access = 0;
};

struct FileObject {
  std::filesystem::path host_path;
  std::u16string path;
  std::uint64_t position = 0;  // where the next read starts
};

// A verification state of WinVerifyTrustEx: the signers it verified.
struct TrustStateObject {
  std::vector<ProviderSigner> signers;
};

struct CatalogAdminObject {};

// A catalog that lists a hash, and where it stands in the enumeration.
struct CatalogObject {
  std::string name;
  std::size_t position = 0;
};

struct ProfileObject {
  std::string user_sid;
};

struct WmiServicesObject {
  std::u16string name_space;
};

// An event enumerator of a notification query: the last event it delivered.
struct WmiEventEnumeratorObject {
  std::int64_t cursor = 0;
  bool ended = false;
};

struct ScManagerObject {
  Dword access = 0;
};

struct ServiceObject {
  std::string name;
  Dword access = 0;
};

// A thread of a process created on the machine.
struct ThreadObject {
  Dword pid = 0;
  Dword tid = 0;
};

// A power request: its row in the machine's power_requests table.
struct PowerRequestObject {
  std::int64_t request = 0;
};

// A COM interface of the Task Scheduler: the service, a folder, a task (by
// path), a task's definition or registration info, or a collection of task
// or folder paths as it was listed.
struct TaskSchedulerObject {
  enum class Kind { Service, Folder, Task, Definition, RegistrationInfo, TaskCollection, FolderCollection };
  Kind kind = Kind::Service;
  std::string path;
  std::vector<std::string> items;
  bool connected = false;
};

// IAutomaticUpdates.
struct AutomaticUpdatesObject {};

using HandleObject =
    std::variant<KeyObject, TokenObject, ProcessObject, FileObject, TrustStateObject, CatalogAdminObject, CatalogObject,
                 ProfileObject, WmiServicesObject, WmiEventEnumeratorObject, ThreadObject, ScManagerObject,
                 ServiceObject, PowerRequestObject, TaskSchedulerObject, AutomaticUpdatesObject>;

class HandleTable {
 public:
  std::uint64_t add(HandleObject object);
  template <class T>
  std::optional<T> get(std::uint64_t handle) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) return std::nullopt;
    if (auto* p = std::get_if<T>(&it->second)) return *p;
    return std::nullopt;
  }
  // Removes a handle of kind T; false when there is none.
  template <class T>
  bool remove(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(handle);
    if (it == objects_.end() || !std::holds_alternative<T>(it->second)) return false;
    objects_.erase(it);
    return true;
  }
  // Replaces the object of a handle of kind T; false when there is none.
  template <class T>
  bool replace(std::uint64_t handle, T object) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(handle);
    if (it == objects_.end() || !std::holds_alternative<T>(it->second)) return false;
    it->second = std::move(object);
    return true;
  }
  bool remove_any(std::uint64_t handle);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, HandleObject> objects_;
  std::uint64_t next_ = 0x104;
};

}  // namespace platform::sim
