// The error of a failed operating-system call, as Windows reports it: an
// HRESULT and its message.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/must_use.hpp"
#include "platform/types.hpp"

namespace platform {

class OsError {
 public:
  // An empty message means "the system message for the code".
  explicit OsError(Hresult code, std::string message = {});
  static OsError from_win32(Dword code, std::string message = {}) {
    return OsError(hresult_from_win32(code), std::move(message));
  }
  // An NTSTATUS, as an HRESULT of the NT facility.
  static OsError from_nt(std::uint32_t status) { return OsError(hresult_from_nt(status)); }

  Hresult code() const { return code_; }
  // The Win32 error code when the HRESULT carries one (facility Win32).
  std::optional<Dword> win32_code() const;
  bool is_win32(Dword code) const { return code_ == hresult_from_win32(code); }
  // The description attached to the failure, else the system message (may be empty).
  const std::string& message() const { return message_; }

  friend bool operator==(const OsError& a, const OsError& b) { return a.code_ == b.code_; }

 private:
  Hresult code_;
  std::string message_;
};

// "The system cannot find the file specified. (0x80070002)"; the HRESULT alone
// when there is no message.
std::string display(const OsError& error);
// OsError { code: 0x80070002, message: "..." }
std::string debug_text(const OsError& error);
// "0x80070002"
std::string hresult_text(Hresult code);

// The system's message for an HRESULT (FormatMessageW), empty when unknown.
std::string system_message(Hresult code);

// Must be used: a call whose failure is of no interest says so, `(void)f();`.
template <class T>
using OsResult = base::Expected<T, OsError>;

inline std::unexpected<OsError> os_fail(Dword win32_code) { return std::unexpected(OsError::from_win32(win32_code)); }

}  // namespace platform
