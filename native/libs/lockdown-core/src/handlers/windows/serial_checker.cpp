/*
 * Compares a list of serials with the BIOS record over WMI and fails at the first one whose
 * presence differs from the expected flag. The handler reads its parameters, hands the comparison
 * to a COM task and waits for the outcome before it finishes.
 */
#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/check_handlers.hpp"
#include "lockdown_core/model.hpp"
#include "lockdown_windows/com.hpp"
#include "lockdown_windows/wmi.hpp"

namespace lockdown_core::handlers::windows {

namespace {

using lockdown_windows::WindowsError;

// Every serial's presence in the BIOS record equals `expected`.
asio::awaitable<std::expected<void, WindowsError>> check_serials(std::vector<std::string> serials, bool expected) {
  namespace wmi = lockdown_windows::wmi;
  auto connection = wmi::connect_wmi();
  if (!connection) co_return std::unexpected(WindowsError::WmiError(display(connection.error())));
  // With `expected` false, one serial found is enough to fail; with true, one missing is. An empty
  // list passes with either flag once the connection is made.
  for (const auto& serial : serials) {
    auto has = wmi::bios_has_serial(serial, *connection);
    if (!has) co_return std::unexpected(WindowsError::WmiError(has.error().plain_text()));
    if (*has != expected) co_return std::unexpected(WindowsError::SerialCheckError(serial, expected));
  }
  co_return std::expected<void, WindowsError>{};
}

}  // namespace

asio::awaitable<Result<void>> SerialChecker::run(const ApplicableOperation& operation) {
  HV_CO_TRY(serials, get_string_array_parameter(operation, definition_, 0));
  HV_CO_TRY(expected, get_boolean_parameter(operation, definition_, 1));
  // The serials are copied into the coroutine's by-value parameter, so the check doesn't depend on
  // how long this lambda lives.
  auto work = [serials = std::move(*serials), expected = *expected]() { return check_serials(serials, expected); };
  auto checked = co_await lockdown_windows::com::run_com_task(false, std::move(work));
  if (!checked) co_return fail(LockdownCoreError::OperationFailed{display(checked.error())});
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows
