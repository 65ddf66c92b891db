// The 28 handler kinds and the rule that ties a definition name to one.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace lockdown_core {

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
};

inline constexpr std::size_t handler_kind_count = 28;

// The kind whose definition name equals `name` byte for byte: whole,
// case-sensitive, untrimmed. Two names end in one space
// ("RegistryIntegerValueExistenceVerifier ", "RegistryStringValueExistenceVerifier ");
// without it they name nothing.
std::optional<HandlerKind> handler_kind_for_name(std::string_view name);

// The exact definition name that selects `kind` (with its trailing space
// where it has one).
std::string_view definition_name_of(HandlerKind kind);

// The kind's own name, e.g. "RegistryIntegerValueExistenceVerifier" (no space).
std::string_view handler_kind_name(HandlerKind kind);

}  // namespace lockdown_core
