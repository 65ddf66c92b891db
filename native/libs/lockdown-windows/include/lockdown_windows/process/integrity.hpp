// The system-file integrity check: asks the system file checker whether an
// executable under the Windows directory is an unaltered system file.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "lockdown_windows/error.hpp"

namespace lockdown_windows::process::signing {

// true: intact; false: the checker reported a problem; nothing: the check did
// not apply (not elevated, a path outside the Windows directory) or gave no
// usable answer. One checker runs at a time in the process. The checker is
// started by its full path in the system folder, never searched for.
WindowsResult<std::optional<bool>> is_system_file_integrity_intact(const std::u16string& path);

}  // namespace lockdown_windows::process::signing
