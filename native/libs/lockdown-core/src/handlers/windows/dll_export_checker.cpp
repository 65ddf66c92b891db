/*
 * Looks a function up in a loaded module and compares its presence with the expected value.
 * is_exported keeps three answers apart, namely present, absent and unknown, and run fails on
 * unknown whatever was expected.
 */
#include <fmt/format.h>

#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/check_handlers.hpp"
#include "lockdown_core/model.hpp"
#include "platform/backends.hpp"
#include "platform/files.hpp"

namespace lockdown_core::handlers::windows {

namespace {

// Whether the loaded module exports the function, or why that is unknown.
std::expected<bool, std::string> is_exported(const std::string& dll, const std::string& function) {
  // A nul inside the text would end a C string early, so that another name would be looked up. For
  // "ab" followed by a nul the error gives position 2.
  for (const std::string* text : {&dll, &function}) {
    auto nul = text->find('\0');
    if (nul != std::string::npos)
      return std::unexpected(fmt::format("nul byte found in provided data at position: {}", nul));
  }
  auto files = platform::files();
  auto module = files->get_module_handle(dll);
  // A module that can't be found is an error here, not a missing export, so expecting false does
  // not pass.
  if (!module) return std::unexpected(platform::display(module.error()));
  auto address = files->get_proc_address(*module, function);
  if (address) return true;
  // Only this code means that the module lacks the function; other errors leave the question open.
  if (address.error().is_win32(platform::kErrorProcNotFound)) return false;
  return std::unexpected(platform::display(address.error()));
}

}  // namespace

asio::awaitable<Result<void>> DllExportChecker::run(const ApplicableOperation& operation) {
  HV_CO_TRY(dll, get_string_parameter(operation, definition_, 0));
  HV_CO_TRY(function, get_string_parameter(operation, definition_, 1));
  HV_CO_TRY(expected, get_boolean_parameter(operation, definition_, 2));
  auto found = is_exported(*dll, *function);
  if (!found)
    co_return fail(LockdownCoreError::OperationFailed{
        fmt::format("Failed to check if function '{}' is exported from DLL '{}': {}", *function, *dll, found.error())});
  // Reached only with a definite answer, so this failure is always a true mismatch.
  if (*found != *expected)
    co_return fail(LockdownCoreError::OperationFailed{
        fmt::format("Exported function {} in DLL {} doesn't match the expectation {}", *function, *dll, *expected)});
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows
