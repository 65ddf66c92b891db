// Runs the hv-platform tool on the test's machine (HV_MACHINE_DIR is exported).
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace platform_test {

struct Run {
  int exit_code;
  std::string out;
};

// `args` as a shell would split them; standard error goes with the output.
inline Run tool(const std::string& args) {
  std::string command = fmt::format("'{}' {} 2>&1", HV_PLATFORM_TOOL, args);
  FILE* pipe = popen(command.c_str(), "r");
  Run run{-1, {}};
  if (!pipe) return run;
  std::array<char, 4096> buf;
  while (auto n = fread(buf.data(), 1, buf.size(), pipe)) run.out.append(buf.data(), n);
  int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace platform_test
