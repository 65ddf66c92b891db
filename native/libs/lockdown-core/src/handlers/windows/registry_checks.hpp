// What the registry checks share: reading a value to compare it, and
// telling a missing value from one that could not be read.
#pragma once

#include <functional>

#include "handlers/windows/registry_handlers.hpp"

namespace lockdown_core::handlers::windows {

using RegistryRead = std::function<lockdown_windows::registry::RegistryResult<void>(const RegistryTarget&)>;

// The outcome of a read without its value.
template <class T>
lockdown_windows::registry::RegistryResult<void> without_value(lockdown_windows::registry::RegistryResult<T> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

// A read failure that means "no such value": the key or the value missing,
// or data of another type (too long for a number, or no text). Anything else is no answer.
bool means_absent(const base::Report<lockdown_windows::registry::RegistryError>& report);

// Definitions 8 and 11: hkey, sub_key, value_name, expected (index 3); the
// value read with `read`; found must equal expected. A read that fails for
// another reason than absence fails the run with its plain text.
asio::awaitable<Result<void>> verify_value_existence(const ApplicableOperation& operation,
                                                     const OperationDefinition& definition, HandlerKind kind,
                                                     RegistryRead read);

}  // namespace lockdown_core::handlers::windows
