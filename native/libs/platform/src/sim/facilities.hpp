// The facility implementations of the simulated machine, one per interface.
#pragma once

#include <memory>

#include "platform/backends.hpp"
#include "platform/sim/machine.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

// Declares how the simulated machine's facilities are reached: factories that hand out
// implementations behind their interfaces, and descriptions of the database tables behind them. A
// factory takes shared ownership of the machine, and callers see only the interface, so the
// implementing classes can stay private to their source files. A table description names a
// facility, its schema and tables, and the function that fills them at first.
std::shared_ptr<Registry> make_sim_registry(std::shared_ptr<Machine> machine);
std::shared_ptr<Sessions> make_sim_sessions(std::shared_ptr<Machine> machine);
std::shared_ptr<Security> make_sim_security(std::shared_ptr<Machine> machine);
std::shared_ptr<Handles> make_sim_handles(std::shared_ptr<Machine> machine);
std::shared_ptr<Processes> make_sim_processes(std::shared_ptr<Machine> machine);
std::shared_ptr<Profiles> make_sim_profiles(std::shared_ptr<Machine> machine);
// Open files are kept in the machine's own handle table, not in the returned object, so another
// Files object on the same machine can read from a handle opened here.
std::shared_ptr<Files> make_sim_files(std::shared_ptr<Machine> machine);
std::shared_ptr<Trust> make_sim_trust(std::shared_ptr<Machine> machine);
std::shared_ptr<Com> make_sim_com(std::shared_ptr<Machine> machine);
std::shared_ptr<Wmi> make_sim_wmi(std::shared_ptr<Machine> machine);
std::shared_ptr<SystemDirectories> make_sim_system_directories(std::shared_ptr<Machine> machine);
std::shared_ptr<ChildProcesses> make_sim_child_processes(std::shared_ptr<Machine> machine);
std::shared_ptr<ProcessTable> make_sim_process_table(std::shared_ptr<Machine> machine);
std::shared_ptr<ProcessCreation> make_sim_process_creation(std::shared_ptr<Machine> machine);
std::shared_ptr<ServiceControl> make_sim_service_control(std::shared_ptr<Machine> machine);
std::shared_ptr<ServiceDispatcher> make_sim_service_dispatcher(std::shared_ptr<Machine> machine);
// The window backend: the message queues and the style calls in one.
struct SimWindows {
  std::shared_ptr<WindowMessages> messages;
  std::shared_ptr<WindowStyles> styles;
};
// Returns a struct where the other factories return one pointer, because the window calls are
// spread over two interfaces.
SimWindows make_sim_windows(std::shared_ptr<Machine> machine);
std::shared_ptr<KeyboardHooks> make_sim_keyboard_hooks(std::shared_ptr<Machine> machine);
std::shared_ptr<Power> make_sim_power(std::shared_ptr<Machine> machine);
std::shared_ptr<Clipboard> make_sim_clipboard(std::shared_ptr<Machine> machine);
std::shared_ptr<NetworkAdapters> make_sim_network_adapters(std::shared_ptr<Machine> machine);
std::shared_ptr<Processor> make_sim_processor(std::shared_ptr<Machine> machine);
std::shared_ptr<VirtualMemory> make_sim_virtual_memory(std::shared_ptr<Machine> machine);
std::shared_ptr<Audio> make_sim_audio(std::shared_ptr<Machine> machine);
// Lists and keys belong to the returned object; a handle from one object means nothing to a second
// one, even on the same machine.
std::shared_ptr<DisplayDevices> make_sim_display_devices(std::shared_ptr<Machine> machine);
std::shared_ptr<ObjectDirectory> make_sim_object_directory(std::shared_ptr<Machine> machine);
std::shared_ptr<Disks> make_sim_disks(std::shared_ptr<Machine> machine);
std::shared_ptr<Batteries> make_sim_batteries(std::shared_ptr<Machine> machine);
std::shared_ptr<KeyboardLayouts> make_sim_keyboard_layouts(std::shared_ptr<Machine> machine);
std::shared_ptr<TaskScheduler> make_sim_task_scheduler(std::shared_ptr<Machine> machine);
std::shared_ptr<WindowsUpdate> make_sim_windows_update(std::shared_ptr<Machine> machine);
std::shared_ptr<ComputerName> make_sim_computer_name(std::shared_ptr<Machine> machine);

extern const FacilityTables kRegistryTables;
extern const FacilityTables kSessionsTables;
extern const FacilityTables kSecurityTables;
extern const FacilityTables kProcessesTables;
extern const FacilityTables kServicesTables;
// Its seed function also writes files below the machine's folder, not just rows.
extern const FacilityTables kFilesTables;
extern const FacilityTables kTrustTables;
extern const FacilityTables kServiceStartTables;
extern const FacilityTables kServiceStatusTables;
extern const FacilityTables kBiosTables;
extern const FacilityTables kWindowTables;
extern const FacilityTables kPowerTables;
extern const FacilityTables kClipboardTables;
extern const FacilityTables kNetworkTables;
extern const FacilityTables kProcessorTables;
extern const FacilityTables kAudioTables;
// Its seed function enters one monitor; the table is left unread while the host's monitors are in
// use.
extern const FacilityTables kDisplayTables;
extern const FacilityTables kObjectDirectoryTables;
extern const FacilityTables kDisksTables;
extern const FacilityTables kBatteryTables;
extern const FacilityTables kKeyboardLayoutTables;
extern const FacilityTables kTaskSchedulerTables;
extern const FacilityTables kWindowsUpdateTables;

}  // namespace platform::sim
