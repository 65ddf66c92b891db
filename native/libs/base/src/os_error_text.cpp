#include "base/os_error_text.hpp"

#include <fmt/format.h>

namespace base {

std::string os_error_text(std::string_view message, long long code) {
  return fmt::format("{} (os error {})", message, code);
}

std::string os_error_text(int code) { return os_error_text(std::system_category().message(code), code); }

std::string os_error_text(const std::error_code& error) { return os_error_text(error.message(), error.value()); }

}  // namespace base
