// This host's own processor, clocks and memory behind the processor and
// virtual-memory interfaces (the simulated machine's "host" setting).
#pragma once

#include <memory>

#include "platform/processor.hpp"
#include "platform/virtual_memory.hpp"

namespace platform::host {

std::shared_ptr<Processor> make_host_processor();
std::shared_ptr<VirtualMemory> make_host_virtual_memory();

}  // namespace platform::host
