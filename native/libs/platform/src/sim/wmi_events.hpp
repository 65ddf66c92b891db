// WMI event delivery on the simulated machine: processes started through the
// machine post a creation event; notification queries deliver the events
// posted after they were opened, as __InstanceCreationEvent objects whose
// TargetInstance is the Win32_Process of the new process.
#pragma once

#include <optional>
#include <string_view>

#include "platform/wmi.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

// Posts the creation event of a process of the table (inside a transaction).
void post_process_creation_event(Db& db, Dword pid);

// IWbemServices::ExecNotificationQuery.
OsResult<Handle> open_event_enumerator(Machine::Impl& m, Handle services, std::u16string_view query, Dword flags);
// IEnumWbemClassObject::Next: waits (polling the machine) for the next event.
OsResult<std::optional<WmiObject>> next_event(Machine::Impl& m, Handle enumerator, Dword timeout_ms);
OsResult<void> release_event_enumerator(Machine::Impl& m, Handle enumerator);

extern const FacilityTables kWmiEventTables;

}  // namespace platform::sim
