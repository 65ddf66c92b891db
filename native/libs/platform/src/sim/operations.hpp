// The operations of the simulated machine's facilities, by the names their
// calls journal, so that a fault is only accepted for a call that can take it.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "platform/os_error.hpp"

namespace platform::sim {

struct FacilityOperations {
  std::string_view facility;
  // The first empty name ends the list.
  std::array<std::string_view, 20> operations;
};

std::span<const FacilityOperations> facility_operations();

// ERROR_INVALID_PARAMETER naming the known facilities or operations when
// `facility` or its `operation` is not one of them.
OsResult<void> check_operation(std::string_view facility, std::string_view operation);

}  // namespace platform::sim
