// The process-creation listener: a thread of its own that keeps one WMI
// notification query open and reports every new process, with its checked
// parent and the owner of its token, on a bounded channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "lockdown_windows/error.hpp"
#include "lockdown_windows/wmi.hpp"
#include "platform/wmi.hpp"
#include "runtime/mpsc.hpp"

namespace lockdown_windows::process {

// One Win32_Process instance.
struct WmiProcess {
  std::uint32_t pid = 0;                // "ProcessID"
  std::optional<std::uint32_t> parent;  // "ParentProcessId"
  std::string name;                     // "Name"
  std::optional<std::u16string> path;   // "ExecutablePath"
  std::uint32_t session_id = 0;         // "SessionId"
  std::string start_time;               // "CreationDate": yyyymmddHHMMSS.mmmmmm and the UTC offset in minutes
  std::string wmi_path;                 // "__Path"
  friend bool operator==(const WmiProcess&, const WmiProcess&) = default;
};
std::string debug_text(const WmiProcess& process);
// The row of a Win32_Process object; an error when a required property is
// null, absent or out of its type's range.
wmi::WmiResult<WmiProcess> read_wmi_process(const platform::WmiObject& object);

// One __InstanceCreationEvent: its "TargetInstance".
struct ProcessCreationEvent {
  WmiProcess target_instance;
};
wmi::WmiResult<ProcessCreationEvent> read_process_creation_event(const platform::WmiObject& object);

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// A newly started process as the listener reports it.
struct StartedProcess {
  std::uint64_t pid = 0;
  std::optional<std::uint64_t> parent;  // only when it started before this process
  std::string name;
  std::optional<std::u16string> path;
  UtcTime start_time{};
  std::uint32_t session_id = 0;
  std::optional<std::string> username;
  std::optional<std::string> domain;
  std::optional<std::string> owner_sid;
  std::string wmi_path;
  friend bool operator==(const StartedProcess&, const StartedProcess&) = default;
};
std::string debug_text(const StartedProcess& process);

inline constexpr std::size_t kProcessListenerCapacity = 256;
using StartedProcessSender = runtime::mpsc::Sender<StartedProcess>;
using StartedProcessReceiver = runtime::mpsc::Receiver<StartedProcess>;

// Starts the listener thread (detached) and returns the receiving side of its
// channel. Dropping the receiver ends the thread at its next send.
StartedProcessReceiver spawn_process_listener();

// The body of the listener thread.
void watch_process_creation(wmi::NotificationFilter filter, StartedProcessSender sender);

// The next new process of the enumerator (unreadable events and processes
// that cannot become records are skipped); none when the enumerator has ended.
std::optional<StartedProcess> next_spawned_process(const wmi::EventEnumerator& events);

// The record of a row, its parent kept only when it started no later than the
// new process; owner fields none. ProcessCheckFailed when "CreationDate" does
// not parse.
WindowsResult<StartedProcess> started_process_from_wmi(const WmiProcess& row);

// The account, domain and SID of the process's token user; the record
// changes only when every step succeeded.
WindowsResult<void> fill_process_owner(StartedProcess& process);

// "2024-05-01T08:30:00.123456Z".
std::string utc_text(UtcTime time);

}  // namespace lockdown_windows::process
