// The 28 handler kinds and the rule that ties a definition name to one.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace lockdown_model {

enum class HandlerKind {
  WindowsAudioMonitor,
  DeviceAccessibilityCheck,
  DllExportChecker,
  FileExistenceVerifier,
  WindowsHotkeyBlocker,
  MacAddressChecker,
  ProcessMonitor,
  RegistryIntegerValueExistenceVerifier,
  RegistryIntegerValueSetter,
  RegistryIntegerValueVerifier,
  RegistryStringValueExistenceVerifier,
  RegistrySetStringValue,
  RegistryStringValueVerifier,
  RegistrySubKeyDeleter,
  RegistrySubKeyExistenceVerifier,
  RegistryValueDeleter,
  SerialChecker,
  ServiceExistenceVerifier,
  ServiceStarter,
  ServiceStatusChecker,
  ServiceStopper,
  SleepBlocker,
  TaskBlocker,
  UpdateBlocker,
  PowerButtonBlocker,
  PowerEventMonitor,
  ProcessReviver,
  VmDetector,
  // The undo kinds of the handlers themselves: no definition of a
  // configuration names them, and the registry always holds them.
  RegistryValueRestorer,
  PowerButtonRestorer,
  TaskRestorer,
};

// The kinds of the 28 definitions; the undo kinds follow them.
inline constexpr std::size_t handler_kind_count = 28;
inline constexpr std::size_t restorer_kind_count = 3;
inline constexpr std::size_t all_handler_kind_count = handler_kind_count + restorer_kind_count;

inline constexpr bool is_restorer_kind(HandlerKind kind) {
  return static_cast<std::size_t>(kind) >= handler_kind_count;
}

// The kind whose definition name equals `name` byte for byte: whole,
// case-sensitive, untrimmed; never an undo kind. Two names end in one space
// ("RegistryIntegerValueExistenceVerifier ", "RegistryStringValueExistenceVerifier ");
// without it they name nothing.
std::optional<HandlerKind> handler_kind_for_name(std::string_view name);

// The exact definition name that selects `kind` (with its trailing space
// where it has one).
std::string_view definition_name_of(HandlerKind kind);

// The kind's own name, e.g. "RegistryIntegerValueExistenceVerifier" (no space).
std::string_view handler_kind_name(HandlerKind kind);

}  // namespace lockdown_model
