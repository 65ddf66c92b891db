// Blocks of committed memory in a process, for code the virtual-machine tests
// run. The owner releases a block with free_virtual_memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/types.hpp"

namespace lockdown_windows::memory {

struct VirtualMemory {
  std::uint64_t base = 0;
  std::size_t size = 0;  // as the system rounded it
  platform::Handle process;
};

// Read-write memory of at least `size` bytes; nothing for 0 bytes or when the
// system refuses (logged).
std::optional<VirtualMemory> allocate_virtual_memory(platform::Handle process, std::size_t size);
// A block holding a copy of `code` at its start.
std::optional<VirtualMemory> allocate_code(platform::Handle process, std::span<const std::uint8_t> code);
// Releases the block (a failure is logged).
void free_virtual_memory(const VirtualMemory& block);

}  // namespace lockdown_windows::memory
