// Settings of the desktop program that the project supplies.
#pragma once

#include <set>
#include <string>

#include "lockdown_windows/settings.hpp"

namespace app_lib::settings {

// SHA-256 thumbprints of the signers whose process may serve the tool
// service's pipe; the client checks the server before it sends. The tool
// service is signed by the project signer on this machine.
inline std::set<std::string> tool_service_signer_fingerprints() {
  return {lockdown_windows::settings::kProjectSignerThumbprint};
}

}  // namespace app_lib::settings
