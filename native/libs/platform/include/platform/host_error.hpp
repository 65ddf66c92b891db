// The result of a host facility: the system's own error (errno here,
// GetLastError on Windows), shown with base::os_error_text.
#pragma once

#include <expected>
#include <system_error>

namespace platform {

template <class T>
using HostResult = std::expected<T, std::error_code>;

}  // namespace platform
