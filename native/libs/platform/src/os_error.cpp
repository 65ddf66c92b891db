/*
 * Gives Windows result codes a readable form: an error built without a message takes the system's
 * text, and display puts the code after it in hex.
 */
#include "platform/os_error.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace platform {

OsError::OsError(Hresult code, std::string message) : code_(code), message_(std::move(message)) {
  if (message_.empty()) message_ = system_message(code_);
}

std::optional<Dword> OsError::win32_code() const {
  auto bits = static_cast<std::uint32_t>(code_);
  // 0x80070005 has the upper half 0x8007 and yields 5; 0x80004005 has another upper half and
  // yields nothing.
  if ((bits & 0xFFFF0000u) == 0x80070000u) return bits & 0xFFFFu;
  if (code_ == 0) return 0;
  return std::nullopt;
}

std::string hresult_text(Hresult code) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(code)); }

std::string display(const OsError& error) {
  if (error.message().empty()) return hresult_text(error.code());
  return fmt::format("{} ({})", error.message(), hresult_text(error.code()));
}

std::string debug_text(const OsError& error) {
  return base::debug::Record("OsError")
      .raw("code", hresult_text(error.code()))
      .field("message", error.message())
      .finish();
}

}  // namespace platform
