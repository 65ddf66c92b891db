/*
 * Runs an undefined instruction from freshly allocated memory and checks that the processor raises
 * the matching exception. The bytes are written first, then made executable and flushed from the
 * instruction cache before the guarded call, and the block is freed before the outcome is judged.
 * Setup failures count as no detection, so a true result comes from the probe having actually run.
 */
#include "lockdown_windows/vm_detection/ud.hpp"

#include <array>

#include <fmt/format.h>

#include "lockdown_windows/memory.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"

namespace lockdown_windows::vm_detection {

namespace {

constexpr const char* kUdTarget = "lockdown_windows::vm_detection::generic::ud";
// UD2; RET.
constexpr std::array<std::uint8_t, 3> kProbe = {0x0F, 0x0B, 0xC3};

struct CodeName {
  std::uint32_t code;
  std::string_view name;
};

// Names used for log text; the verdict compares the numeric code instead.
constexpr CodeName kCodeNames[] = {
    {0xC0000005, "AccessViolation"},
    {0xC000008C, "ArrayBoundsExceeded"},
    {0x80000003, "Breakpoint"},
    {0x80000002, "DataTypeMisalignment"},
    {0xC000008D, "FltDenormalOperand"},
    {0xC000008E, "FltDivideByZero"},
    {0xC000008F, "FltInexactResult"},
    {0xC0000090, "FltInvalidOperation"},
    {0xC0000091, "FltOverflow"},
    {0xC0000092, "FltStackCheck"},
    {0xC0000093, "FltUnderflow"},
    {0x80000001, "GuardPage"},
    {0xC000001D, "IllegalInstruction"},
    {0xC0000006, "InPageError"},
    {0xC0000094, "IntDivideByZero"},
    {0xC0000095, "IntOverflow"},
    {0xC0000026, "InvalidDisposition"},
    {0xC0000008, "InvalidHandle"},
    {0xC0000025, "NonContinuableException"},
    {0xC0000096, "PrivilegedInstruction"},
    {0x80000004, "SingleStep"},
    {0xC00000FD, "StackOverflow"},
    {0x80000029, "UnwindConsolidate"},
};

}  // namespace

std::string_view exception_code_name(std::uint32_t code) {
  for (const auto& c : kCodeNames)
    if (c.code == code) return c.name;
  return "Invalid";
}

std::string debug_text(const platform::ExceptionRecord& e) {
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("Exception {{ code: {}, address: 0x{:x}, registers: Registers {{ rip: 0x{:x}, rsp: 0x{:x} }} }}",
                     exception_code_name(e.code), e.address, e.registers.rip, e.registers.rsp);
}

bool probe_undefined_instruction() {
  auto process = platform::processes()->current_process();
  auto block = memory::allocate_code(process, kProbe);
  if (!block) return false;
  auto memory = platform::virtual_memory();
  // The page has to be executable before the call, or the fetch itself would fault and be mistaken
  // for a wrong exception.
  if (auto p = memory->protect(process, block->base, block->size, platform::kPageExecuteRead); !p) {
    HV_WARN(kUdTarget, "failed to protect virtual memory", {"err", platform::display(p.error())});
    memory::free_virtual_memory(*block);
    return false;
  }
  if (auto f = memory->flush_instruction_cache(process, block->base, block->size); !f) {
    HV_WARN(kUdTarget, "failed to flush virtual memory", {"err", platform::display(f.error())});
    memory::free_virtual_memory(*block);
    return false;
  }
  auto exception = memory->call_guarded(block->base);
  memory::free_virtual_memory(*block);
  // No exception means that UD2 was passed over and RET brought control back, which a real
  // processor does not do.
  if (!exception) return true;
  HV_DEBUG(kUdTarget, "exception caught", {"exception", debug_text(*exception)});
  // A different exception is also a detection: an access violation, 0xC0000005, returns true,
  // while the illegal instruction code, 0xC000001D, returns false.
  return exception->code != platform::kStatusIllegalInstruction;
}

}  // namespace lockdown_windows::vm_detection
