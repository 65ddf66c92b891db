// The processor tests of the virtual-machine test set ("CPU Brand", "CPU
// Vendor") and the checks other tests share: the Hyper-V state and whether
// the process runs under a binary translator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lockdown_windows::vm_detection {

enum class HyperVState : std::uint8_t { Absent = 0, Native = 1, Virtual = 2 };

// The brand text of leaves 0x80000002..4 ("Invalid Processor Brand String"
// when it is not UTF-8), trimmed; "Unknown" without those leaves.
std::string processor_brand();
// The 12 bytes EBX, EDX, ECX of leaf 0 ("InvalidVendorString" when not UTF-8).
std::string processor_vendor();

// "CPU Brand": a hypervisor's name in the brand (case-sensitive).
bool check_brand_substrings();
// "CPU Vendor": a hypervisor's signature in the CPUID leaves.
bool check_cpuid_vendor();
// Whether a 12-byte text is one of the known hypervisor vendor texts.
bool is_hypervisor_vendor(std::string_view text);

HyperVState hyperv_state();
// An x86 or x64 process on an ARM64 machine.
bool check_translator();

}  // namespace lockdown_windows::vm_detection
