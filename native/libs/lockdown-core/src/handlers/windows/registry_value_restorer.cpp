#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/co_try.hpp"
#include "base/hex.hpp"
#include "handlers/conventions.hpp"
#include "handlers/restorer_definitions.hpp"
#include "handlers/windows/registry_checks.hpp"
#include "handlers/windows/registry_handlers.hpp"
#include "lockdown_core/model.hpp"

namespace lockdown_core::handlers::windows {

namespace {

namespace registry = lockdown_windows::registry;

std::optional<std::vector<std::byte>> bytes_of(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::byte> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::byte>(hi * 16 + lo));
  }
  return out;
}

// The topmost key of the path that does not exist yet; empty when all do.
Result<std::string> first_missing_key(platform::Hkey root, const std::string& sub_key) {
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = sub_key.find('\\', end + 1);
    std::string prefix = sub_key.substr(0, end);
    auto exists = registry::registry_key_exists(root, prefix);
    if (!exists) return fail(windows_error(exists.error()));
    if (!*exists) return prefix;
  }
  return std::string();
}

// Registry paths compare without regard to case.
std::string folded(std::string_view path) {
  std::string out(path);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The keys that setters of this process created and no undo has removed.
// Two setters under one new key may be undone in either order, and only the
// first of them knew it created the key: the later one's undo carries it
// too, so whichever undo runs last finds it empty and removes it.
class CreatedKeys {
 public:
  void add(platform::Hkey root, std::string_view key) {
    std::lock_guard lock(mutex_);
    keys_.emplace(root_of(root), folded(key));
  }
  void remove(platform::Hkey root, std::string_view key) {
    std::lock_guard lock(mutex_);
    keys_.erase({root_of(root), folded(key)});
  }
  // The topmost recorded key that is `sub_key` or holds it, spelled as in
  // `sub_key`; empty when there is none.
  std::string topmost_holding(platform::Hkey root, const std::string& sub_key) const {
    const std::string path = folded(sub_key);
    std::lock_guard lock(mutex_);
    for (std::size_t end = path.find('\\');; end = path.find('\\', end + 1)) {
      const std::size_t length = end == std::string::npos ? path.size() : end;
      if (keys_.count({root_of(root), path.substr(0, length)})) return sub_key.substr(0, length);
      if (end == std::string::npos) return {};
    }
  }

 private:
  static std::uint64_t root_of(platform::Hkey root) { return root.value; }
  mutable std::mutex mutex_;
  std::set<std::pair<std::uint64_t, std::string>> keys_;
};

CreatedKeys& created_keys() {
  static CreatedKeys keys;
  return keys;
}

// The keys from `sub_key` up to `created_key` that are empty now; true when
// `created_key` itself is gone. A key already missing counts as removed: a
// stop cut short after it removed the deeper keys runs this again.
Result<bool> delete_created_keys(platform::Hkey root, std::string sub_key, const std::string& created_key) {
  if (created_key.empty() || !sub_key.starts_with(created_key)) return false;
  while (sub_key.size() >= created_key.size()) {
    auto deleted = registry::delete_registry_key_if_empty(root, sub_key);
    if (!deleted) return fail(operation_failed(deleted.error()));
    if (!*deleted) {
      auto exists = registry::registry_key_exists(root, sub_key);
      if (!exists) return fail(windows_error(exists.error()));
      if (*exists) return false;
    }
    if (sub_key.size() == created_key.size()) return true;
    sub_key.resize(sub_key.find_last_of('\\'));
  }
  return false;
}

}  // namespace

Result<ApplicableOperation> build_registry_value_restorer(const ApplicableOperation& operation,
                                                          const OperationDefinition& definition) {
  auto target = HV_TRY(read_registry_target(operation, definition, true));
  HV_TRY_VOID(resolve_root(target));
  auto exists = registry::registry_key_exists(target.root, target.sub_key);
  if (!exists) return fail(windows_error(exists.error()));
  bool existed = false;
  std::int32_t type = 0;
  std::string data;
  std::string created_key;
  if (*exists) {
    auto value = registry::get_registry_value(target.root, target.sub_key, target.value_name);
    if (value) {
      existed = true;
      type = static_cast<std::int32_t>(value->type());
      data = base::hex_upper(value->bytes());
    } else if (!means_absent(value.error())) {
      // Without the old value the change could not be undone.
      return fail(operation_failed(value.error()));
    }
  } else {
    created_key = HV_TRY(first_missing_key(target.root, target.sub_key));
  }
  if (!existed) {
    // A key an earlier setter created holds this one: this undo may be the
    // last under it.
    auto recorded = created_keys().topmost_holding(target.root, target.sub_key);
    if (!recorded.empty() && (created_key.empty() || recorded.size() < created_key.size()))
      created_key = std::move(recorded);
  }
  OperationBuilder builder(restorer_definition(HandlerKind::RegistryValueRestorer));
  builder.id = -operation.id;
  auto step = std::move(builder).string_parameter_owned(0, target.hkey);
  if (step) step = std::move(*step).string_parameter_owned(1, target.sub_key);
  if (step) step = std::move(*step).string_parameter_owned(2, target.value_name);
  if (step) step = std::move(*step).boolean_parameter(3, existed);
  if (step) step = std::move(*step).integer_parameter(4, type);
  if (step) step = std::move(*step).string_parameter_owned(5, std::move(data));
  if (step) step = std::move(*step).string_parameter_owned(6, std::move(created_key));
  if (!step) return std::unexpected(std::move(step.error()));
  return std::move(*step).build();
}

registry::RegistryResult<void> write_setter_value(const RegistryTarget& target, const registry::RegistryValue& value) {
  // A key whose existence cannot be read is written to all the same; only
  // a key known to be new is remembered.
  std::string created;
  if (auto exists = registry::registry_key_exists(target.root, target.sub_key); exists && !*exists) {
    if (auto missing = first_missing_key(target.root, target.sub_key)) created = std::move(*missing);
  }
  HV_TRY_VOID(registry::set_registry_value(target.root, target.sub_key, target.value_name, value));
  if (!created.empty()) created_keys().add(target.root, created);
  return {};
}

asio::awaitable<Result<void>> RegistryValueRestorer::run(const ApplicableOperation& operation) {
  HV_CO_TRY(target, read_registry_target(operation, definition_, true));
  HV_CO_TRY(existed, get_boolean_parameter(operation, definition_, 3));
  HV_CO_TRY(type, get_integer_parameter(operation, definition_, 4));
  HV_CO_TRY(data, get_string_parameter(operation, definition_, 5));
  HV_CO_TRY(created_key, get_string_parameter(operation, definition_, 6));
  if (auto resolved = resolve_root(*target); !resolved) co_return resolved;
  if (*existed) {
    auto bytes = bytes_of(*data);
    if (!bytes) co_return fail(LockdownCoreError::InternalError{"registry value data is not hexadecimal"});
    auto value = registry::RegistryValue::raw(static_cast<platform::Dword>(*type), std::move(*bytes));
    auto written = registry::set_registry_value(target->root, target->sub_key, target->value_name, value);
    if (!written) co_return fail(operation_failed(written.error()));
  } else {
    // Already gone is what the undo wants.
    auto deleted = registry::delete_registry_value(target->root, target->sub_key, target->value_name);
    if (!deleted && !means_absent(deleted.error())) co_return fail(operation_failed(deleted.error()));
    HV_CO_TRY(pruned, delete_created_keys(target->root, target->sub_key, *created_key));
    if (*pruned) created_keys().remove(target->root, *created_key);
  }
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows
