// On this machine the default backends are the simulated machine of
// $HV_MACHINE_DIR (or its default folder), with the pipes of the default pipe
// folder. A program that opens it enters itself into the machine's process
// table as a real process, so that other programs see it with its real pid,
// image and start time.
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/backends.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/socket_named_pipes.hpp"
#include "sim/windows11.hpp"

namespace platform {

Backends make_default_backends() {
  auto machine = sim::Machine::open_default();
  if (!machine->unavailable()) {
    sim::admin::RealProcessOptions options;
    const char* account = std::getenv(sim::kMachineAccountVariable);  // NOLINT(concurrency-mt-unsafe): read at start
    if (account && std::string_view(account) == "system") {
      options.session_id = 0;
      options.user_sid = std::string(sim::windows11::kLocalSystemSid);
      options.elevated = true;
    }
    (void)sim::admin::register_real_process(*machine, static_cast<Dword>(getpid()), options);
  }
  auto set = machine->backends();
  set.named_pipes = make_socket_named_pipes(default_pipe_folder());
  return set;
}

}  // namespace platform
