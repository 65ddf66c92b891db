// Memory of the current process that code can be run from (ntdll), and a
// guarded call of such code that reports the hardware exception it raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

inline constexpr Dword kMemCommit = 0x1000;
inline constexpr Dword kMemReserve = 0x2000;
inline constexpr Dword kMemRelease = 0x8000;
inline constexpr Dword kPageReadWrite = 0x04;
inline constexpr Dword kPageExecuteRead = 0x20;

// Exception codes (NTSTATUS) the guard reports.
inline constexpr std::uint32_t kStatusAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kStatusIllegalInstruction = 0xC000001D;

struct Registers {
  std::uint64_t rip = 0;
  std::uint64_t rsp = 0;
};

// What the structured-exception guard caught.
struct ExceptionRecord {
  std::uint32_t code = 0;
  std::uint64_t address = 0;
  Registers registers;
};

struct Allocation {
  std::uint64_t base = 0;
  std::size_t size = 0;  // as granted (whole pages)
};

class VirtualMemory {
 public:
  virtual ~VirtualMemory() = default;

  // NtAllocateVirtualMemory(process, any address, size, type, protection).
  virtual OsResult<Allocation> allocate(Handle process, std::size_t size, Dword type, Dword protection) = 0;
  // NtProtectVirtualMemory: the previous protection.
  virtual OsResult<Dword> protect(Handle process, std::uint64_t base, std::size_t size, Dword protection) = 0;
  // NtFlushInstructionCache.
  virtual OsResult<void> flush_instruction_cache(Handle process, std::uint64_t base, std::size_t size) = 0;
  // NtFreeVirtualMemory(process, base, size, type).
  virtual OsResult<void> free(Handle process, std::uint64_t base, std::size_t size, Dword type) = 0;
  // Calls the code at `address` (a function without arguments) in a
  // structured-exception frame: the exception it raised, or nothing.
  virtual std::optional<ExceptionRecord> call_guarded(std::uint64_t address) = 0;
};

}  // namespace platform
