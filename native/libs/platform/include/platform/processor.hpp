// The processor and the system clocks as the virtual-machine tests read them:
// CPUID, RDTSC, RDTSCP, LFENCE, the performance counter, the interrupt time,
// the machine types of the process (kernel32) and thread affinity (ntdll).
#pragma once

#include <cstdint>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// IMAGE_FILE_MACHINE_* values.
inline constexpr std::uint16_t kImageFileMachineUnknown = 0;
inline constexpr std::uint16_t kImageFileMachineI386 = 0x014C;
inline constexpr std::uint16_t kImageFileMachineAmd64 = 0x8664;
inline constexpr std::uint16_t kImageFileMachineArm64 = 0xAA64;

// GetActiveProcessorCount(ALL_PROCESSOR_GROUPS).
inline constexpr std::uint16_t kAllProcessorGroups = 0xFFFF;

// NTSTATUS values of the thread and memory calls.
inline constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr std::uint32_t kStatusNoMemory = 0xC0000017;
inline constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;

// GetCurrentThread(): the pseudo handle of the calling thread.
inline constexpr Handle kCurrentThreadPseudoHandle{~std::uint64_t{0} - 1};

struct CpuidResult {
  Dword eax = 0, ebx = 0, ecx = 0, edx = 0;
  friend bool operator==(const CpuidResult&, const CpuidResult&) = default;
};

// IsWow64Process2: the process's machine (unknown for a native process) and
// the machine's own.
struct ProcessMachines {
  std::uint16_t process_machine = kImageFileMachineUnknown;
  std::uint16_t native_machine = kImageFileMachineUnknown;
};

// GetProcessAffinityMask.
struct ProcessAffinity {
  std::uint64_t process_mask = 0;
  std::uint64_t system_mask = 0;
};

class Processor {
 public:
  virtual ~Processor() = default;

  // The instructions; they cannot fail.
  virtual CpuidResult cpuid(Dword leaf, Dword subleaf) = 0;
  virtual std::uint64_t rdtsc() = 0;
  virtual std::uint64_t rdtscp() = 0;
  virtual void lfence() = 0;

  // QueryPerformanceFrequency, QueryPerformanceCounter.
  virtual OsResult<std::int64_t> query_performance_frequency() = 0;
  virtual OsResult<std::int64_t> query_performance_counter() = 0;
  // QueryInterruptTime: 100 ns units since start.
  virtual std::uint64_t query_interrupt_time() = 0;
  // GetActiveProcessorCount (0 when it fails).
  virtual Dword get_active_processor_count(std::uint16_t group) = 0;
  // SleepEx(milliseconds, FALSE).
  virtual void sleep(Dword milliseconds) = 0;

  // IsWow64Process2 of the current process.
  virtual OsResult<ProcessMachines> is_wow64_process2() = 0;
  // GetProcessInformation(ProcessMachineTypeInfo): the process's machine.
  virtual OsResult<std::uint16_t> process_machine_type_info() = 0;

  // NtQueryInformationThread(ThreadBasicInformation): its AffinityMask.
  virtual OsResult<std::uint64_t> query_thread_affinity(Handle thread) = 0;
  // NtSetInformationThread(ThreadAffinityMask).
  virtual OsResult<void> set_thread_affinity(Handle thread, std::uint64_t mask) = 0;
  // GetProcessAffinityMask of the current process.
  virtual OsResult<ProcessAffinity> get_process_affinity_mask() = 0;
};

}  // namespace platform
