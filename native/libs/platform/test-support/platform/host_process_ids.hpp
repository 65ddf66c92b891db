// Process ids of this host's processes as the machine shows them. The
// machine's own processes (the seeded ones and those started on it) have
// ids below kHostProcessIdBase; a host process has the base plus its host
// pid, so a host pid can never name one of the machine's own processes.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>

#include "platform/types.hpp"

namespace platform {

// Host pids stay below 2^22 (PID_MAX_LIMIT on 64-bit systems).
inline constexpr Dword kHostProcessIdBase = 0x40000000;
inline constexpr Dword kHostPidLimit = 0x400000;

constexpr Dword process_id_of_host(pid_t pid) { return kHostProcessIdBase + static_cast<Dword>(pid); }

// The host pid behind a process id, when it names a host process.
constexpr std::optional<pid_t> host_pid_of(Dword id) {
  if (id <= kHostProcessIdBase || id >= kHostProcessIdBase + kHostPidLimit) return std::nullopt;
  return static_cast<pid_t>(id - kHostProcessIdBase);
}

// Sends a signal to the host process behind a process id; false when the
// id names no host process or the signal cannot be sent.
inline bool signal_host_process(Dword id, int signal) {
  auto pid = host_pid_of(id);
  return pid && ::kill(*pid, signal) == 0;
}

// This process's id on the machine.
inline Dword own_process_id() { return process_id_of_host(::getpid()); }

}  // namespace platform
