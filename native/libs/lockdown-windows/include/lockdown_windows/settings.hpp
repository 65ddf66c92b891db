// Settings of the Windows layer that the project supplies.
#pragma once

namespace lockdown_windows::settings {

// The desktop program's image name; its session is the interactive user's
// when several sessions are active.
inline constexpr const char* kDesktopProgramImage = "halvarin.exe";

// The SHA-256 thumbprint of the certificate that signs the project's own
// programs (the project signer's leaf): the default allowed signer of the
// peer checks.
inline constexpr const char* kProjectSignerThumbprint =
    "BD07FC1B93DE24AA0E16479FB33159AAACCE9D98A64DE49B6010064261E6BB9F";

}  // namespace lockdown_windows::settings
