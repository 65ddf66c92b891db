// "Undefined Instruction": a real processor always faults on UD2; a
// hypervisor that emulates it does not.
#pragma once

#include <string>

#include "platform/virtual_memory.hpp"

namespace lockdown_windows::vm_detection {

bool probe_undefined_instruction();

// Exception { code: IllegalInstruction, address: 0x..., registers: ... }
std::string debug_text(const platform::ExceptionRecord& exception);
// The standard name of an exception code ("Invalid" for any other code).
std::string_view exception_code_name(std::uint32_t code);

}  // namespace lockdown_windows::vm_detection
