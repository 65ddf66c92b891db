// Direct changes to the simulated machine's WMI events, for tests and the
// command-line tool (no faults, no journal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/os_error.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

// A process creation event with the properties of its TargetInstance as given
// (an absent property is null in the event), for events that no process of
// the table stands behind. CreationDate is a CIM datetime text.
struct ProcessCreationEventRecord {
  std::optional<std::int64_t> process_id;
  std::optional<std::int64_t> parent_process_id;
  std::optional<std::u16string> name;
  std::optional<std::u16string> executable_path;
  std::optional<std::int64_t> session_id;
  std::optional<std::u16string> creation_date;
  std::optional<std::u16string> command_line;
};

OsResult<void> post_process_creation_event(Machine& machine, const ProcessCreationEventRecord& event);

// Ends every notification query open now: their next object is none.
OsResult<void> end_notification_queries(Machine& machine);

// The CIM datetime of a FILETIME: "yyyymmddHHMMSS.mmmmmm+000".
std::string cim_datetime(std::int64_t filetime);

}  // namespace platform::sim::admin
