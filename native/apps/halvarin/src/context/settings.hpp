// Build settings of the application context.
#pragma once

#include <string_view>

namespace app_lib::context::settings {

// The updater's verification key: the standard base64 text of a minisign
// public-key file (comment line and key line).
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjJFMDEwODlDOEM0RjhBQwpSV1NzK01USWlSRGdJcDJFNm1KNko1"
    "S1dGUEhQUllNQVArMmU4eTJqNTJOTFoyMXNvcXppR1RwdAo=";
// The maker's name in the package information.
inline constexpr std::string_view kAuthors = "Halvarin";

}  // namespace app_lib::context::settings
