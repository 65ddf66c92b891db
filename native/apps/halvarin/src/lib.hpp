// The start of the desktop program: the application builder with its
// managed state, plugins, setup hook and command dispatcher, and the
// generated context built on a thread of its own. The program (main.cpp)
// runs the shell on the display's backend on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "context/generated_context.hpp"
#include "runtime/runtime.hpp"
#include "setup.hpp"
#include "shell/app.hpp"

namespace app_lib {

inline constexpr std::size_t kContextStackBytes = std::size_t{8} * 1024 * 1024;

// The builder the program runs: single-instance guard, panic hook (installed
// here), AppState, the five plugins, the setup hook and the dispatcher, in
// this order.
shell::Builder build_application(std::shared_ptr<AppState> state, asio::any_io_executor program_executor,
                                 std::vector<shell::Plugin> plugins, SetupSteps steps);

// The running instance's answer to a second launch: its deep links are
// opened and the launch is logged; nothing else happens.
void single_instance_callback(shell::App& app, const std::vector<std::string>& argv, const std::string& cwd);

// The generated context, built on a thread with an 8 MiB stack. A fault
// there ends the process with exit code 101.
shell::Context context_thread(shell::Context (*build)() = context::generated_context);

}  // namespace app_lib
