// Runs the `age` command-line tool under a pseudo-terminal, answering its
// passphrase prompts (age reads passphrases only from a terminal).
#pragma once

#include <string>
#include <vector>

namespace lockdown_core::testing {

struct AgeRun {
  int exit_code = -1;
  std::string terminal;  // what the tool wrote to the terminal
};

// Starts `age` with `args` and types `passphrase` and a newline at each of
// the `prompts` passphrase prompts it shows.
AgeRun run_age(const std::vector<std::string>& args, const std::string& passphrase, int prompts);

bool age_tool_available();

}  // namespace lockdown_core::testing
