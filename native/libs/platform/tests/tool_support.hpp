// Runs the hv-platform tool on the test's machine (HV_MACHINE_DIR is exported).
#pragma once

#include <string>

#include <fmt/format.h>

#include "base_test/run_command.hpp"

namespace platform_test {

using base_test::Run;

// `args` as a shell would split them; standard error goes with the output.
inline Run tool(const std::string& args) {
  return base_test::run_command(fmt::format("'{}' {}", HV_PLATFORM_TOOL, args));
}

}  // namespace platform_test
