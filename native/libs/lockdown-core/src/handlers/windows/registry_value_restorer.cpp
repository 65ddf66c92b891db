#include <fmt/format.h>

#include "handlers/conventions.hpp"
#include "handlers/restorer_definitions.hpp"
#include "handlers/windows/registry_checks.hpp"
#include "handlers/windows/registry_handlers.hpp"
#include "lockdown_core/operation_builder.hpp"
#include "lockdown_core/parameter_accessors.hpp"

namespace lockdown_core::handlers::windows {

namespace {

namespace registry = lockdown_windows::registry;

std::string hex_of(const std::vector<std::byte>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) out += fmt::format("{:02X}", std::to_integer<unsigned>(b));
  return out;
}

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

// The keys from `sub_key` up to `created_key` that are empty now.
registry::RegistryResult<void> delete_created_keys(platform::Hkey root, std::string sub_key,
                                                   const std::string& created_key) {
  if (created_key.empty() || !sub_key.starts_with(created_key)) return {};
  while (sub_key.size() >= created_key.size()) {
    auto deleted = HV_TRY(registry::delete_registry_key_if_empty(root, sub_key));
    if (!deleted || sub_key.size() == created_key.size()) break;
    sub_key.resize(sub_key.find_last_of('\\'));
  }
  return {};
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
      data = hex_of(value->bytes());
    } else if (!means_absent(value.error())) {
      // Without the old value the change could not be undone.
      return fail(operation_failed(value.error()));
    }
  } else {
    created_key = HV_TRY(first_missing_key(target.root, target.sub_key));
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

asio::awaitable<Result<void>> RegistryValueRestorer::run(const ApplicableOperation& operation) {
  auto target = read_registry_target(operation, definition_, true);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto existed = get_boolean_parameter(operation, definition_, 3);
  if (!existed) co_return std::unexpected(std::move(existed.error()));
  auto type = get_integer_parameter(operation, definition_, 4);
  if (!type) co_return std::unexpected(std::move(type.error()));
  auto data = get_string_parameter(operation, definition_, 5);
  if (!data) co_return std::unexpected(std::move(data.error()));
  auto created_key = get_string_parameter(operation, definition_, 6);
  if (!created_key) co_return std::unexpected(std::move(created_key.error()));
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
    auto pruned = delete_created_keys(target->root, target->sub_key, *created_key);
    if (!pruned) co_return fail(operation_failed(pruned.error()));
  }
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows
