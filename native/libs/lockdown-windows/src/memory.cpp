#include "lockdown_windows/memory.hpp"

#include <cstring>

#include "logging/log.hpp"
#include "platform/backends.hpp"

namespace lockdown_windows::memory {

namespace {
constexpr const char* kMemoryTarget = "lockdown_windows::memory";
}

std::optional<VirtualMemory> allocate_virtual_memory(platform::Handle process, std::size_t size) {
  if (size == 0) return std::nullopt;
  auto allocation = platform::virtual_memory()->allocate(process, size, platform::kMemCommit | platform::kMemReserve,
                                                         platform::kPageReadWrite);
  if (!allocation) {
    HV_ERROR(kMemoryTarget, "failed to allocate virtual memory", {"err", platform::display(allocation.error())});
    return std::nullopt;
  }
  if (allocation->base == 0) {
    HV_ERROR(kMemoryTarget, "failed to allocate virtual memory: returned pointer was null");
    return std::nullopt;
  }
  return VirtualMemory{allocation->base, allocation->size, process};
}

std::optional<VirtualMemory> allocate_code(platform::Handle process, std::span<const std::uint8_t> code) {
  auto block = allocate_virtual_memory(process, code.size());
  if (!block) return std::nullopt;
  if (block->size < code.size()) {
    HV_ERROR(kMemoryTarget, "failed to write to buffer: not big enough",
             {"needed", static_cast<std::uint64_t>(code.size())}, {"got", static_cast<std::uint64_t>(block->size)});
    free_virtual_memory(*block);
    return std::nullopt;
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the block's base is an address
  std::memcpy(reinterpret_cast<void*>(block->base), code.data(), code.size());
  return block;
}

void free_virtual_memory(const VirtualMemory& block) {
  auto freed = platform::virtual_memory()->free(block.process, block.base, 0, platform::kMemRelease);
  if (!freed) HV_ERROR(kMemoryTarget, "failed to free virtual memory", {"err", platform::display(freed.error())});
}

}  // namespace lockdown_windows::memory
