// What the simulated machine's memory facility needs of its processor.
#pragma once

#include "platform/sim/machine.hpp"

namespace platform::sim {

struct MemoryBehaviour {
  bool host = false;          // the host's own processor
  bool emulates_ud2 = false;  // an undefined instruction runs without a fault
};
MemoryBehaviour memory_behaviour(Machine& machine);

}  // namespace platform::sim
