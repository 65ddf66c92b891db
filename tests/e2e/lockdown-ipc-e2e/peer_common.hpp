// What both peer programs do first: the runtime, and entering the shared
// simulated machine as a real process so the other side can check it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/sim/machine.hpp"
#include "platform/sim/processes_admin.hpp"
#include "runtime/runtime.hpp"

namespace ipc_peer {

inline bool enter_machine() {
  auto machine = platform::sim::Machine::open_default();
  return machine && platform::sim::admin::register_real_process(*machine, static_cast<platform::Dword>(getpid()));
}

inline void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace ipc_peer
