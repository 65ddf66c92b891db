// The calling process's user.
#pragma once

namespace lockdown_windows::user {

// Whether this process runs elevated; false when that cannot be read.
bool is_elevated();

}  // namespace lockdown_windows::user
