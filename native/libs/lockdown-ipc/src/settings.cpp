/*
 * Supplies the signer fingerprints IPC accepts: the project signer's thumbprint and no other.
 */
#include "lockdown_ipc/settings.hpp"

#include "lockdown_windows/settings.hpp"

namespace lockdown_ipc::settings {

std::set<std::string> allowed_signer_fingerprints() { return {lockdown_windows::settings::kProjectSignerThumbprint}; }

}  // namespace lockdown_ipc::settings
