// The process-wide set of facility backends. Code above the seam reaches every
// facility through it: `platform::registry()->open_key(...)`.
//
// The set is chosen once, at first use: the platform's default (the simulated
// machine on Linux). A program may install its own once at start (the
// desktop program puts the display's clipboard in); tests install theirs for
// a scope with ScopedBackends.
#pragma once

#include <memory>
#include <type_traits>

#include "platform/audio.hpp"
#include "platform/battery.hpp"
#include "platform/child_processes.hpp"
#include "platform/clipboard.hpp"
#include "platform/com.hpp"
#include "platform/computer_name.hpp"
#include "platform/disks.hpp"
#include "platform/display_devices.hpp"
#include "platform/files.hpp"
#include "platform/firmware_variables.hpp"
#include "platform/handles.hpp"
#include "platform/keyboard_hooks.hpp"
#include "platform/keyboard_layouts.hpp"
#include "platform/network_adapters.hpp"
#include "platform/object_directory.hpp"
#include "platform/power.hpp"
#include "platform/process_creation.hpp"
#include "platform/process_table.hpp"
#include "platform/processes.hpp"
#include "platform/processor.hpp"
#include "platform/profiles.hpp"
#include "platform/registry.hpp"
#include "platform/security.hpp"
#include "platform/service_control.hpp"
#include "platform/service_dispatcher.hpp"
#include "platform/sessions.hpp"
#include "platform/system_directories.hpp"
#include "platform/task_scheduler.hpp"
#include "platform/trust.hpp"
#include "platform/virtual_memory.hpp"
#include "platform/window_messages.hpp"
#include "platform/window_styles.hpp"
#include "platform/windows_update.hpp"
#include "platform/wmi.hpp"

namespace platform {

// The pipe facility's interface needs Asio (named_pipes.hpp); the set only
// holds it.
class NamedPipes;

// Each member is a shared pointer to one facility's interface, so copying the struct copies
// pointers and not the facilities: two copies reach the same backend objects, with whatever state
// those hold. A default-constructed set has every pointer null, and the accessors at the end of
// this header pass a null on unchecked. A set that replaces only some facilities is therefore best
// started from the current one, as with_backend does. A new facility needs a member here and an
// accessor below.
struct Backends {
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<Security> security;
  std::shared_ptr<Handles> handles;
  std::shared_ptr<Processes> processes;
  std::shared_ptr<Profiles> profiles;
  std::shared_ptr<Files> files;
  std::shared_ptr<Trust> trust;
  std::shared_ptr<Com> com;
  std::shared_ptr<Wmi> wmi;
  std::shared_ptr<SystemDirectories> system_directories;
  std::shared_ptr<ChildProcesses> child_processes;
  std::shared_ptr<ProcessTable> process_table;
  std::shared_ptr<ProcessCreation> process_creation;
  std::shared_ptr<ServiceControl> service_control;
  std::shared_ptr<ServiceDispatcher> service_dispatcher;
  std::shared_ptr<WindowMessages> window_messages;
  std::shared_ptr<WindowStyles> window_styles;
  std::shared_ptr<KeyboardHooks> keyboard_hooks;
  std::shared_ptr<Power> power;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<NetworkAdapters> network_adapters;
  std::shared_ptr<Processor> processor;
  std::shared_ptr<VirtualMemory> virtual_memory;
  std::shared_ptr<Audio> audio;
  std::shared_ptr<DisplayDevices> display_devices;
  std::shared_ptr<ObjectDirectory> object_directory;
  std::shared_ptr<TaskScheduler> task_scheduler;
  std::shared_ptr<WindowsUpdate> windows_update;
  std::shared_ptr<ComputerName> computer_name;
  std::shared_ptr<Disks> disks;
  std::shared_ptr<Batteries> batteries;
  std::shared_ptr<KeyboardLayouts> keyboard_layouts;
  std::shared_ptr<FirmwareVariables> firmware_variables;
  // Declared in firmware_variables.hpp, beside the facility whose calls need the privilege
  // enabled, so there is no include named after it.
  std::shared_ptr<Privileges> privileges;
  // A shared_ptr may be held, copied and destroyed while its type is incomplete, because the
  // deleter is fixed when the pointer is first made. That is why the forward declaration above is
  // enough here.
  std::shared_ptr<NamedPipes> named_pipes;
};

// The platform's default set (the simulated machine of $HV_MACHINE_DIR here).
Backends make_default_backends();

// The current set; the default one is made on first use.
std::shared_ptr<const Backends> backends();
// Replaces the current set for the whole process.
void install_backends(Backends set);

// The current set with one backend replaced:
// `ScopedBackends installed{with_backend(&Backends::named_pipes, pipes)}`.
template <class Facility>
Backends with_backend(std::shared_ptr<Facility> Backends::*member,
                      std::type_identity_t<std::shared_ptr<Facility>> backend) {
  // backends() gives a pointer to a const set, so the change is made on a copy and nothing is
  // installed yet. The copy is taken at the time of the call: when a guard has already replaced
  // the registry, a later with_backend for the clipboard keeps that registry. Two sets both built
  // before either is installed do not combine, and the one installed last hides the other's
  // replacement.
  Backends set = *backends();
  // Facility is deduced from the member pointer alone, since type_identity_t keeps the second
  // parameter out of deduction. With &Backends::registry it is Registry, and a shared_ptr to a
  // class derived from Registry then converts implicitly; if both parameters took part, the two
  // types would conflict and the call would not compile.
  set.*member = std::move(backend);
  return set;
}

// Installs a set for the guard's lifetime and then restores the previous one.
// Guards end in the reverse order of their start.
class ScopedBackends {
 public:
  // The guard needs a name: an unnamed temporary ends with its own statement, and the previous set
  // would be back before the next line runs.
  explicit ScopedBackends(Backends set);
  // With guard A started before guard B, B holds A's set as its previous one and A holds the
  // original. Ending B and then A leads back to the original; ending A first would let B put A's
  // set back afterwards.
  ~ScopedBackends();
  // A copy would restore the same previous set a second time, at the end of its own lifetime.
  // Deleting the copy operations also leaves the class without implicit moves.
  ScopedBackends(const ScopedBackends&) = delete;
  ScopedBackends& operator=(const ScopedBackends&) = delete;

 private:
  // Shares ownership of the replaced set, which keeps it and its backends alive until it is
  // restored.
  std::shared_ptr<const Backends> previous_;
};

// Each accessor looks up the current set anew and returns its own shared_ptr. The facility thus
// outlives the temporary set pointer, and a caller that keeps the result stays with that backend
// even after another set is installed, while the next call to the accessor sees the new one.
inline std::shared_ptr<Registry> registry() { return backends()->registry; }
inline std::shared_ptr<Sessions> sessions() { return backends()->sessions; }
inline std::shared_ptr<Security> security() { return backends()->security; }
inline std::shared_ptr<Handles> handles() { return backends()->handles; }
inline std::shared_ptr<Processes> processes() { return backends()->processes; }
inline std::shared_ptr<Profiles> profiles() { return backends()->profiles; }
inline std::shared_ptr<Files> files() { return backends()->files; }
inline std::shared_ptr<Trust> trust() { return backends()->trust; }
// The pointer can be had on any thread, but co_initialize_ex acts on the calling thread, so one
// thread's call does not stand in for another's.
inline std::shared_ptr<Com> com() { return backends()->com; }
inline std::shared_ptr<Wmi> wmi() { return backends()->wmi; }
inline std::shared_ptr<SystemDirectories> system_directories() { return backends()->system_directories; }
inline std::shared_ptr<ChildProcesses> child_processes() { return backends()->child_processes; }
inline std::shared_ptr<ProcessTable> process_table() { return backends()->process_table; }
inline std::shared_ptr<ProcessCreation> process_creation() { return backends()->process_creation; }
inline std::shared_ptr<ServiceControl> service_control() { return backends()->service_control; }
inline std::shared_ptr<ServiceDispatcher> service_dispatcher() { return backends()->service_dispatcher; }
inline std::shared_ptr<WindowMessages> window_messages() { return backends()->window_messages; }
inline std::shared_ptr<WindowStyles> window_styles() { return backends()->window_styles; }
inline std::shared_ptr<KeyboardHooks> keyboard_hooks() { return backends()->keyboard_hooks; }
inline std::shared_ptr<Power> power() { return backends()->power; }
inline std::shared_ptr<Clipboard> clipboard() { return backends()->clipboard; }
inline std::shared_ptr<NetworkAdapters> network_adapters() { return backends()->network_adapters; }
inline std::shared_ptr<Processor> processor() { return backends()->processor; }
inline std::shared_ptr<VirtualMemory> virtual_memory() { return backends()->virtual_memory; }
// Code that registers a client and later unregisters it does well to keep one pointer for both:
// after a change of set, a second audio() may return an object that never saw the registration.
inline std::shared_ptr<Audio> audio() { return backends()->audio; }
inline std::shared_ptr<DisplayDevices> display_devices() { return backends()->display_devices; }
inline std::shared_ptr<ObjectDirectory> object_directory() { return backends()->object_directory; }
inline std::shared_ptr<TaskScheduler> task_scheduler() { return backends()->task_scheduler; }
inline std::shared_ptr<WindowsUpdate> windows_update() { return backends()->windows_update; }
inline std::shared_ptr<ComputerName> computer_name() { return backends()->computer_name; }
inline std::shared_ptr<Disks> disks() { return backends()->disks; }
inline std::shared_ptr<Batteries> batteries() { return backends()->batteries; }
inline std::shared_ptr<KeyboardLayouts> keyboard_layouts() { return backends()->keyboard_layouts; }
inline std::shared_ptr<FirmwareVariables> firmware_variables() { return backends()->firmware_variables; }
// Separate from firmware_variables() in the set, so replacing one of the two through with_backend
// leaves the other as it was.
inline std::shared_ptr<Privileges> privileges() { return backends()->privileges; }
// Passing this pointer around works with the forward declaration, but calling through it needs
// named_pipes.hpp for the complete type.
inline std::shared_ptr<NamedPipes> named_pipes() { return backends()->named_pipes; }

}  // namespace platform
