/*
 * Tries to open each listed device path and compares the result with one expected value that holds
 * for the whole list. The run ends at the first path that differs, and reports Started only when
 * none does.
 */
#include <fmt/format.h>

#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/check_handlers.hpp"
#include "lockdown_core/model.hpp"
#include "lockdown_windows/util.hpp"
#include "platform/backends.hpp"
#include "platform/files.hpp"
#include "platform/handles.hpp"
#include "platform/utf16.hpp"

namespace lockdown_core::handlers::windows {

namespace {

// The device opens for reading; the handle is closed at once.
bool is_accessible(const std::string& path) {
  // Opens only what exists, so the probe never creates a file at the path.
  auto opened = platform::files()->create_file(platform::to_utf16(path), platform::kGenericRead,
                                               platform::kFileShareRead, platform::kOpenExisting);
  if (!opened) return false;
  // A failed close is only logged; the device did open, so the answer stays true.
  lockdown_windows::util::log_winapi_error(platform::handles()->close_handle(*opened));
  return true;
}

}  // namespace

asio::awaitable<Result<void>> DeviceAccessibilityCheck::run(const ApplicableOperation& operation) {
  HV_CO_TRY(paths, get_string_array_parameter(operation, definition_, 0));
  HV_CO_TRY(expected, get_boolean_parameter(operation, definition_, 1));
  for (const auto& path : *paths) {
    // With false expected, the first path that opens fails the run and is named in the error. An
    // empty list passes.
    if (is_accessible(path) == *expected) continue;
    co_return fail(LockdownCoreError::OperationFailed{
        fmt::format("Device {} accessibility doesn't match the expectation {}", path, *expected)});
  }
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows
