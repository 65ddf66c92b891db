// On this machine the default backends are the simulated machine of
// $HV_MACHINE_DIR (or its default folder).
#include "platform/backends.hpp"
#include "platform/sim/machine.hpp"

namespace platform {

Backends make_default_backends() { return sim::Machine::open_default()->backends(); }

}  // namespace platform
