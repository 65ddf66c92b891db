// Settings of the pipe layer that the project supplies.
#pragma once

#include <set>
#include <string>

namespace lockdown_ipc::settings {

// The signers whose programs may use the system's pipes: the project's own
// signer, so that unsigned and foreign programs never reach a lockdown pipe.
std::set<std::string> allowed_signer_fingerprints();

// A peer whose process id cannot be had is refused.
inline constexpr bool kAllowMissingPid = false;

}  // namespace lockdown_ipc::settings
