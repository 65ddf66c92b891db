// The simulated machine's processor: what CPUID answers, how its clocks run
// and how its hypervisor (if any) shows, for tests and the command-line tool.
// A process reads the processor when it first uses it and again after a
// change through these functions; a change made by another process is seen
// by processes that start after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/processor.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

struct ProcessorProfile {
  // Read the real processor, clocks and memory of this host instead.
  bool host = false;
  std::string vendor = "GenuineIntel";                          // leaf 0, 12 bytes
  std::string brand = "Intel(R) Core(TM) i5-10400 CPU @ 2.90GHz";  // leaves 0x80000002..4
  Dword max_basic_leaf = 0x16;
  Dword max_extended_leaf = 0x80000008;
  bool hypervisor_present = false;   // leaf 1 ECX bit 31
  Dword hypervisor_max_leaf = 0;     // leaf 0x40000000 EAX (0: none)
  std::string hypervisor_signature;  // leaf 0x40000000 EBX ECX EDX
  std::string second_signature;      // leaf 0x40000100 EBX ECX EDX
  bool hyperv_root_partition = false;  // leaf 0x40000003 EBX bit 0
  bool rdtscp = true;                // leaf 0x80000001 EDX bit 27
  bool invariant_tsc = true;         // leaf 0x80000007 EDX bit 8
  double tsc_mhz = 2900;
  std::uint64_t cpuid_cycles = 150;       // what one CPUID costs
  std::uint64_t rdtsc_cycles = 25;        // what one RDTSC costs
  std::uint64_t rdtsc_exit_cycles = 0;    // a hypervisor's extra cost per RDTSC
  bool emulates_ud2 = false;              // UD2 runs without a fault
  Dword active_processors = 12;
  std::uint16_t native_machine = kImageFileMachineAmd64;
  std::uint16_t process_machine = kImageFileMachineUnknown;   // IsWow64Process2
  std::uint16_t machine_type_info = kImageFileMachineAmd64;   // GetProcessInformation
};

// The exam PC's processor (the default), a guest of a KVM hypervisor, and the
// host itself.
ProcessorProfile physical_processor();
ProcessorProfile virtual_processor();

OsResult<ProcessorProfile> processor(Machine& machine);
OsResult<void> set_processor(Machine& machine, const ProcessorProfile& profile);

// The profile's fields by name, as texts (for the tool): "brand", "tsc_mhz", ...
std::vector<std::pair<std::string, std::string>> processor_fields(const ProcessorProfile& profile);
// false when the name is unknown or the value does not fit the field.
bool set_processor_field(ProcessorProfile& profile, std::string_view name, std::string_view value);

}  // namespace platform::sim::admin
