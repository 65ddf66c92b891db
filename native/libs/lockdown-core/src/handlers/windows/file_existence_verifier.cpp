#include <fmt/format.h>

#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/check_handlers.hpp"
#include "lockdown_core/model.hpp"
#include "platform/backends.hpp"
#include "platform/files.hpp"
#include "platform/utf16.hpp"

namespace lockdown_core::handlers::windows {

// The program is a 64-bit one, so no file-system redirection stands between
// the path and the file.
asio::awaitable<Result<void>> FileExistenceVerifier::run(const ApplicableOperation& operation) {
  HV_CO_TRY(path, get_string_parameter(operation, definition_, 0));
  HV_CO_TRY(expected, get_boolean_parameter(operation, definition_, 1));
  auto attributes = platform::files()->get_file_attributes(platform::to_utf16(*path));
  // Only a missing file or folder is absent; a query that fails otherwise
  // (access denied, a bad name) is no answer.
  if (!attributes && !attributes.error().is_win32(platform::kErrorFileNotFound) &&
      !attributes.error().is_win32(platform::kErrorPathNotFound))
    co_return fail(LockdownCoreError::OperationFailed{
        fmt::format("Failed to check whether file {} exists: {}", *path, platform::display(attributes.error()))});
  if (attributes.has_value() != *expected)
    co_return fail(LockdownCoreError::OperationFailed{fmt::format("File existence check failed for file: {}", *path)});
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows
