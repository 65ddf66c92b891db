// The task list and task kill programs of the simulated machine: their
// seeded images are no programs, so the machine answers for them from its
// process table, in the programs' own output forms.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_processes.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim {

bool is_system_program(std::u16string_view program);

// The answer of a built-in program at this drive path, or none when the
// machine has no program of that name ("C:\Windows\System32\tasklist.exe",
// "...\taskkill.exe", in any letter case).
std::optional<OsResult<ProgramOutput>> run_system_program(std::shared_ptr<Machine> machine, std::u16string_view program,
                                                          const std::vector<std::u16string>& arguments);

}  // namespace platform::sim
