// The text of an operating-system error as the system's I/O errors show it:
// "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace base {

// The system's message for `code` (an errno value here, a GetLastError code
// on Windows) and the code.
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& error);
// A message of the caller's own (a pipe's system message) and the code.
std::string os_error_text(std::string_view message, long long code);

}  // namespace base
