// Service helpers shared with the WMI service records.
#pragma once

#include <string>
#include <string_view>

namespace lockdown_windows::service {

// Every pair of backslashes made one.
std::string collapse_double_backslashes(std::string_view text);

}  // namespace lockdown_windows::service
