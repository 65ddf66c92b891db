// The result of a host facility: the system's own error (errno here,
// GetLastError on Windows), shown with base::os_error_text.
#pragma once

#include <system_error>

#include "base/must_use.hpp"

namespace platform {

template <class T>
using HostResult = base::Expected<T, std::error_code>;

}  // namespace platform
