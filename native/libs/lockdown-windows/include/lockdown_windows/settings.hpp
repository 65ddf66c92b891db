// Settings of the Windows layer that the project supplies.
#pragma once

namespace lockdown_windows::settings {

// The desktop program's image name; its session is the interactive user's
// when several sessions are active.
inline constexpr const char* kDesktopProgramImage = "halvarin.exe";

}  // namespace lockdown_windows::settings
