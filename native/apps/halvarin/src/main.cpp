// The desktop program: its runtime, then the application on the main thread.
#include <string>
#include <vector>

#include "lib.hpp"
#include "logging/start_trace.hpp"
#include "panic.hpp"

int main(int argc, char** argv) {
  auto program = runtime::Runtime::create(0);
  if (!program) app_lib::panic("Failed building the Runtime: " + program.error().text());
  logging::start_step("runtime");
  return app_lib::run_app(**program, std::vector<std::string>(argv, argv + argc));
}
