#include <fmt/format.h>

#include "handlers/conventions.hpp"
#include "handlers/windows/check_handlers.hpp"
#include "lockdown_windows/vm_detection/vm_tests.hpp"
#include "logging/log.hpp"

namespace lockdown_core::handlers::windows {

// A positive test fails the run, so that the core reports it as the
// operation's Error.
asio::awaitable<Result<void>> VmDetector::run(const ApplicableOperation& operation) {
  const std::string target = handler_target(kind_);
  for (const auto& [name, test] : lockdown_windows::vm_detection::vm_tests()) {
    if (!test.test()) continue;
    HV_ERROR(target, "VM detected", {"check_name", std::string(name)});
    co_return fail(LockdownCoreError::OperationFailed{fmt::format("VM detected: {}", name)});
  }
  HV_INFO(target, "no VMs detected");
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows
