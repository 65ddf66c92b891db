// Service helpers shared with the WMI service records.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lockdown_windows/error.hpp"

namespace lockdown_windows::service {

// Every pair of backslashes made one.
std::string collapse_double_backslashes(std::string_view text);

// Starts a service with start arguments (SC_MANAGER_CONNECT, SERVICE_START,
// StartServiceW); OpenServiceManagerError, OpenServiceError or
// StartServiceError with the system error's text.
std::expected<void, WindowsError> start_service_with_args(std::string_view name,
                                                          const std::vector<std::u16string>& arguments);

}  // namespace lockdown_windows::service
