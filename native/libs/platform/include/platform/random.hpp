// Random bytes from the system's preferred generator (BCryptGenRandom with
// BCRYPT_USE_SYSTEM_PREFERRED_RNG). A host facility: it acts on this computer
// for real, never on the simulated machine.
#pragma once

#include <cstdint>
#include <span>

#include "platform/host_error.hpp"

namespace platform {

// Fills `buffer`; a failure is the caller's error to report (nothing is
// retried).
HostResult<void> gen_random(std::span<std::uint8_t> buffer);

}  // namespace platform
