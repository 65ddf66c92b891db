/*
 * Reads CPUID text and feature bits to decide whether the processor looks virtual, and asks the
 * system whether the process runs under x86 emulation on ARM64. Register values are turned into
 * strings, which are then compared with tables of hypervisor names. hyperv_state separates a
 * Hyper-V host from a guest, and check_cpuid_vendor depends on it so that a host is not reported
 * for its Hyper-V signature. The functions keep no state and query the processor backend afresh on
 * each call.
 */
#include "lockdown_windows/vm_detection/processor.hpp"

#include <array>
#include <cstring>

#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::vm_detection {

namespace {

constexpr const char* kSpecificTarget = "lockdown_windows::vm_detection::x86_64::specific";
constexpr const char* kUtilTarget = "lockdown_windows::vm_detection::x86_64::util";
constexpr const char* kTranslatorTarget = "lockdown_windows::vm_detection::util";

// Appends the low byte first, the order in which CPUID packs text: 0x756E6547 becomes "Genu".
void append_register(std::string& out, platform::Dword value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// EBX, ECX, EDX of a hypervisor leaf.
std::string signature_of(const platform::CpuidResult& r) {
  std::string out;
  append_register(out, r.ebx);
  append_register(out, r.ecx);
  append_register(out, r.edx);
  return out;
}

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// or values above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the number of continuation bytes; 4 marks a byte that cannot
    // start a sequence. For 0xE2 the top four bits are 0xE, so two more bytes must follow.
    std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    if (extra == 4 || i + extra >= text.size()) return false;
    // Strips the length bits from the lead byte: with extra = 2 the mask is 0x0F, so 0xE2
    // contributes 2.
    std::uint32_t value = extra == 0 ? c : c & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // Smallest value that needs each length; 0xC0 0x80 decodes to 0, which is below 0x80 and so is
    // rejected as overlong.
    constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (value < kMinimum[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlank);
  return std::string(text.substr(first, last - first + 1));
}

using namespace std::string_view_literals;

constexpr std::array kBrandNeedles = {"qemu"sv,  "kvm"sv,        "vbox"sv,   "virtualbox"sv, "monitor"sv,
                                      "bhyve"sv, "hypervisor"sv, "hvisor"sv, "parallels"sv,  "vmware"sv};

// The sv suffix keeps the trailing NULs, so an entry has the full 12 bytes that signature_of
// returns. Built from a plain C string, the view would stop at the first NUL and never match.
constexpr std::array kKnownSignatures = {"VMwareVMware"sv, "XenVMMXenVMM"sv, "KVMKVMKVM\0\0\0"sv, "TCGTCGTCGTCG"sv,
                                         "bhyve bhyve "sv, "BHyVE BHyVE "sv, "QNXQVMBSQG\0\0"sv,  "ACRNACRNACRN"sv};

constexpr std::array kHypervisorVendors = {
    " lrpepyh  vr"sv,    " prl hyperv "sv, " QNXQVMBSQG "sv, "ACRNACRNACRN"sv,    "BHyVE BHyVE "sv, "Barevisor!\0\0"sv,
    "EVMMEVMMEVMM"sv,    "HAXMHAXMHAXM"sv, "IntelTDX    "sv, "Jailhouse\0\0\0"sv, "LKVMLKVMLKVM"sv, "Linux KVM Hv"sv,
    "MiniVisor\0\0\0"sv, "Neko Project"sv, "NoirVisor ZT"sv, "OpenBSDVMM58"sv,    "SRESRESRESRE"sv, "TCGTCGTCGTCG"sv,
    "UnisysSpar64"sv,    "VBoxVBoxVBox"sv, "VMwareVMware"sv, "XenVMMXenVMM"sv,    "___ NVMM ___"sv, "bhyve bhyve "sv};

bool hypervisor_bit() {
  auto cpu = platform::processor();
  // Leaf 1 is read after leaf 0 confirms that the processor reports it.
  if (cpu->cpuid(0, 0).eax < 1) return false;
  return (cpu->cpuid(1, 0).ecx >> 31) & 1;
}

}  // namespace

std::string processor_brand() {
  auto cpu = platform::processor();
  // The brand text spans leaves 0x80000002 to 0x80000004, so the highest extended leaf must reach
  // the last of them.
  if (cpu->cpuid(0x80000000, 0).eax < 0x80000004) return "Unknown";
  std::string bytes;
  for (platform::Dword leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
    auto r = cpu->cpuid(leaf, 0);
    for (auto v : {r.eax, r.ebx, r.ecx, r.edx}) append_register(bytes, v);
  }
  // Three leaves of four registers give 48 bytes; the text is cut at its first NUL before it is
  // validated and trimmed.
  bytes.resize(std::strlen(bytes.c_str()));
  if (!is_utf8(bytes)) return "Invalid Processor Brand String";
  return trim(bytes);
}

// The vendor text runs EBX, EDX, ECX ("Genu", "ineI", "ntel"), unlike hypervisor leaves, which
// signature_of reads as EBX, ECX, EDX. The fallback text is not 12 characters long, so it cannot
// match a hypervisor name.
std::string processor_vendor() {
  auto r = platform::processor()->cpuid(0, 0);
  std::string out;
  append_register(out, r.ebx);
  append_register(out, r.edx);
  append_register(out, r.ecx);
  if (!is_utf8(out)) return "InvalidVendorString";
  return out;
}

bool check_brand_substrings() {
  auto brand = processor_brand();
  HV_DEBUG(kSpecificTarget, fmt::format("cpu brand: {}", brand));
  for (auto needle : kBrandNeedles) {
    if (brand.find(needle) != std::string::npos) {
      HV_ERROR(kSpecificTarget, "VM substring detected in brand", {"brand", brand}, {"substring", std::string(needle)});
      return true;
    }
  }
  return false;
}

bool is_hypervisor_vendor(std::string_view text) {
  // Physical vendor names leave early, which also keeps the warning below for names that are in
  // neither group.
  if (text == "GenuineIntel" || text == "AuthenticAMD") return false;
  if (text.size() == 12)
    for (auto vendor : kHypervisorVendors)
      if (text == vendor) return true;
  HV_WARN(kSpecificTarget, fmt::format("unknown cpuid vendor: {}", text));
  return false;
}

// Tries three sources in turn: the hypervisor leaf at 0x40000000 if the hypervisor bit is set, the
// ordinary vendor text, and a second hypervisor leaf at 0x40000100. A source without a match falls
// through to the next.
bool check_cpuid_vendor() {
  auto cpu = platform::processor();
  if (hypervisor_bit()) {
    auto leaf = cpu->cpuid(0x40000000, 0);
    if (leaf.eax != 0) {
      auto signature = signature_of(leaf);
      bool known = false;
      for (auto s : kKnownSignatures) known = known || signature == s;
      if (known) return true;
      // Hyper-V's signature also appears on a physical machine that hosts it, so the name alone is
      // not enough. In the Native state the remaining sources are still checked.
      if (signature == "Microsoft Hv") {
        if (hyperv_state() == HyperVState::Virtual) return true;
      } else if (is_hypervisor_vendor(signature)) {
        return true;
      }
    }
  }
  if (is_hypervisor_vendor(processor_vendor())) return true;
  auto second = cpu->cpuid(0x40000100, 0);
  if (second.ebx == 0 && second.ecx == 0 && second.edx == 0) return false;
  return is_hypervisor_vendor(signature_of(second));
}

HyperVState hyperv_state() {
  auto cpu = platform::processor();
  if (cpu->cpuid(0x40000003, 0).ebx & 1) {
    // A KVM signature in the second leaf range means that KVM is presenting the Hyper-V interface,
    // so the state is Virtual despite the bit tested above.
    auto second = signature_of(cpu->cpuid(0x40000100, 0));
    return second.find("KVM") != std::string::npos ? HyperVState::Virtual : HyperVState::Native;
  }
  if ((cpu->cpuid(0x40000000, 0).eax & 0xFF) != 0x0B) return HyperVState::Absent;
  if (!hypervisor_bit()) return HyperVState::Absent;
  HV_WARN(kUtilTarget, "Hyper-V VM detected");
  return HyperVState::Virtual;
}

bool check_translator() {
  auto cpu = platform::processor();
  auto machines = cpu->is_wow64_process2();
  if (!machines) {
    HV_ERROR(kTranslatorTarget, "failed to get process and system arch", {"err", platform::display(machines.error())});
    return false;
  }
  if (machines->native_machine != platform::kImageFileMachineArm64) return false;
  auto emulated = [](std::uint16_t m) {
    return m == platform::kImageFileMachineI386 || m == platform::kImageFileMachineAmd64;
  };
  if (emulated(machines->process_machine)) {
    HV_INFO(kTranslatorTarget, "translator detected x64/x86 process on ARM64");
    return true;
  }
  // Windows reports an unknown process machine for a process that is not under WOW64, which
  // includes x64 programs emulated on ARM64. The separate machine type query tells those from
  // native ones.
  if (machines->process_machine != platform::kImageFileMachineUnknown) return false;
  auto info = cpu->process_machine_type_info();
  if (!info) {
    HV_WARN(kTranslatorTarget, "failed to get process information", {"err", platform::display(info.error())});
    return false;
  }
  if (!emulated(*info)) return false;
  HV_INFO(kTranslatorTarget, "translator detected x64/x86 process on ARM64 (fallback)");
  return true;
}

}  // namespace lockdown_windows::vm_detection
