// The environment checks (definitions 2, 3, 4, 6, 17 and 28): each observes
// the machine and fails its run when the machine is not what the operation
// expects. They change nothing and hold only their definition. An error
// while observing fails the run; it is never taken for "absent".
#pragma once

#include <string>
#include <vector>

#include "handlers/handler_base.hpp"

namespace lockdown_core::handlers::windows {

// A list of texts as its debug form: ["a", "b\"c"].
std::string debug_list(const std::vector<std::string>& texts);

#define HV_CHECK_HANDLER(Name, Kind)                                                                            \
  class Name final : public DefinedHandler {                                                                    \
   public:                                                                                                      \
    explicit Name(OperationDefinition definition) : DefinedHandler(HandlerKind::Kind, std::move(definition)) {} \
    asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;                           \
  };

HV_CHECK_HANDLER(DeviceAccessibilityCheck, DeviceAccessibilityCheck)
HV_CHECK_HANDLER(DllExportChecker, DllExportChecker)
HV_CHECK_HANDLER(FileExistenceVerifier, FileExistenceVerifier)
HV_CHECK_HANDLER(MacAddressChecker, MacAddressChecker)
HV_CHECK_HANDLER(SerialChecker, SerialChecker)
HV_CHECK_HANDLER(VmDetector, VmDetector)

#undef HV_CHECK_HANDLER

}  // namespace lockdown_core::handlers::windows
