// The handler of the web application's own (non-plugin) commands: 26 names,
// seven answered at once on the calling thread, nineteen run as tasks on the
// shell's runtime.
#pragma once

#include <span>
#include <string_view>

#include "shell/invoke.hpp"

namespace app_lib::command {

enum class Runs { AtOnce, Task };

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

// The 26 commands in their declared order.
std::span<const CommandInfo> command_names();

// False when the name is none of the 26 (the shell then answers not found).
bool invoke_dispatcher(const shell::Invoke& invoke);

}  // namespace app_lib::command
