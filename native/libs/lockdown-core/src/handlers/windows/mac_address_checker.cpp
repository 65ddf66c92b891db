#include <fmt/format.h>

#include "base/co_try.hpp"
#include "base/debug_text.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/check_handlers.hpp"
#include "lockdown_core/model.hpp"
#include "lockdown_windows/network.hpp"

namespace lockdown_core::handlers::windows {

std::string debug_list(const std::vector<std::string>& texts) { return base::debug::of(texts); }

asio::awaitable<Result<void>> MacAddressChecker::run(const ApplicableOperation& operation) {
  HV_CO_TRY(addresses, get_string_array_parameter(operation, definition_, 0));
  HV_CO_TRY(expected, get_boolean_parameter(operation, definition_, 1));
  // An address that does not parse, or an adapter list that cannot be read
  // (anything but "no adapters"), is a failed check.
  auto found = lockdown_windows::network::find_mac_addresses(*addresses);
  if (!found)
    co_return fail(
        LockdownCoreError::OperationFailed{fmt::format("Failed to check mac addresses: {}", debug_list(*addresses))});
  if (*found != *expected)
    co_return fail(
        LockdownCoreError::OperationFailed{fmt::format("Mac address check failed: {}", debug_list(*addresses))});
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows
