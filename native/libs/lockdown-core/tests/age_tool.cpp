/*
 * Starts the age program on a terminal, types the passphrase at its prompts, and returns its
 * output and exit code.
 */
#include "age_tool.hpp"

#include <unistd.h>

#include <chrono>

#include "base_test/child.hpp"

namespace lockdown_core::testing {

bool age_tool_available() { return access("/usr/bin/age", X_OK) == 0; }

AgeRun run_age(const std::vector<std::string>& args, const std::string& passphrase, int prompts) {
  constexpr auto kAgeLimit = std::chrono::seconds(60);
  base_test::ChildSpec spec{.argv = {"/usr/bin/age"}, .terminal = true};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  base_test::Child age(spec);
  AgeRun run;
  // A child that did not start leaves exit_code at -1.
  if (!age.started()) return run;
  std::size_t from = 0;
  for (int i = 0; i < prompts; ++i) {
    if (!age.wait_for_output("passphrase", kAgeLimit, from)) break;
    // The next search begins after the output seen so far, so one prompt is not answered twice.
    from = age.output().size();
    if (!age.write(passphrase + "\n")) break;
  }
  auto end = age.finish(kAgeLimit);
  run.terminal = std::move(end.out);
  run.exit_code = end.code;
  return run;
}

}  // namespace lockdown_core::testing
