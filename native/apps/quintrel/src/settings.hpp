// Settings of the relay that the project supplies.
#pragma once

#include <chrono>
#include <string_view>

#include "runtime/clock.hpp"

namespace quintrel::settings {

// The tool service's pipe.
inline constexpr std::string_view kToolboxPipeName = "halvarin_toolbox_service_ipc";

// The limit of the request's write and, separately, of the answer's read.
inline constexpr std::chrono::seconds kPhaseTimeout{15};

// For tests only: this variable shortens the phase limit to the given number
// of milliseconds (1 to 15000); any other value leaves it at 15 s.
inline constexpr const char* kPhaseTimeoutVariable = "HV_RELAY_PHASE_TIMEOUT_MS";

// The phase limit for a value of that variable (null: not set).
runtime::Duration phase_timeout(const char* variable_value);
// The phase limit of this run.
runtime::Duration phase_timeout();

}  // namespace quintrel::settings
