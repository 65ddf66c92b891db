// Direct views and changes of the simulated machine's services, for tests and
// the command-line tool (no faults, no journal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/service_control.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

struct ServiceRecord {
  std::string name;
  std::string display_name;
  std::optional<std::string> path_name;
  std::optional<std::string> start_name;
  Dword state = 1;        // SERVICE_STOPPED 1 ... SERVICE_RUNNING 4
  Dword process_id = 0;
  Dword start_type = 3;   // SERVICE_AUTO_START 2, DEMAND 3, DISABLED 4
};

OsResult<void> put_service(Machine& machine, const ServiceRecord& service);
OsResult<std::vector<ServiceRecord>> services(Machine& machine);

// One StartServiceW that succeeded: the service and its start arguments.
struct ServiceStart {
  std::string name;
  std::vector<std::u16string> arguments;
};
OsResult<std::vector<ServiceStart>> service_starts(Machine& machine);

}  // namespace platform::sim::admin

namespace platform::sim::admin {

// The status reports of a service that the manager ran, oldest first: what
// the service sent with SetServiceStatus ("service") and what the manager
// recorded when its process ended without reporting Stopped ("manager").
struct ServiceStatusReport {
  std::string origin;
  Dword process_id = 0;
  ServiceStatus status;
};
OsResult<std::vector<ServiceStatusReport>> service_status_reports(Machine& machine, const std::string& name);

// The simulated service control manager of one started service: runs its
// program as a child with the control channel in its environment, relays
// controls and power events to its dispatcher and records how it ended.
// Returns when the program has ended (the tool's hidden `service manager
// NAME INSTANCE`). It acts on the start numbered `instance` only.
int run_service_manager(Machine& machine, const std::string& name, std::int64_t instance);

// The start of a hosted service that its status row belongs to: its number
// (from 1), the program's process and the manager's host pid.
struct HostedStart {
  std::int64_t instance = 0;
  Dword process_id = 0;
  Dword manager_pid = 0;
};
OsResult<std::optional<HostedStart>> hosted_start(Machine& machine, const std::string& name);

}  // namespace platform::sim::admin
