/*
 * Translates between definition names and handler kinds in both directions. Two constant tables
 * hold the pairs, one for ordinary kinds and one for the undo kinds, and a compile-time check ties
 * their positions to the enumerators' values. That lets a kind be turned into a name by plain
 * indexing, while a name is found by scanning the first table.
 */
#include "lockdown_model/handler_kind.hpp"

#include <array>
#include <utility>

namespace lockdown_model {
namespace {

using K = HandlerKind;

// The name is the exact key, including the trailing space that two of the entries have.
struct KindName {
  HandlerKind kind;
  std::string_view definition_name;
};

// In the order of the enumeration, which is that of the definition ids 1 to 28.
constexpr std::array<KindName, handler_kind_count> kKinds{{
    {K::WindowsAudioMonitor, "WindowsAudioMonitor"},
    {K::DeviceAccessibilityCheck, "DeviceAccessibilityCheck"},
    {K::DllExportChecker, "DllExportChecker"},
    {K::FileExistenceVerifier, "FileExistenceVerifier"},
    {K::WindowsHotkeyBlocker, "WindowsHotkeyBlocker"},
    {K::MacAddressChecker, "MacAddressChecker"},
    {K::ProcessMonitor, "ProcessMonitor"},
    {K::RegistryIntegerValueExistenceVerifier, "RegistryIntegerValueExistenceVerifier "},
    {K::RegistryIntegerValueSetter, "RegistryIntegerValueSetter"},
    {K::RegistryIntegerValueVerifier, "RegistryIntegerValueVerifier"},
    {K::RegistryStringValueExistenceVerifier, "RegistryStringValueExistenceVerifier "},
    {K::RegistrySetStringValue, "RegistrySetStringValue"},
    {K::RegistryStringValueVerifier, "RegistryStringValueVerifier"},
    {K::RegistrySubKeyDeleter, "RegistrySubKeyDeleter"},
    {K::RegistrySubKeyExistenceVerifier, "RegistrySubKeyExistenceVerifier"},
    {K::RegistryValueDeleter, "RegistryValueDeleter"},
    {K::SerialChecker, "SerialChecker"},
    {K::ServiceExistenceVerifier, "ServiceExistenceVerifier"},
    {K::ServiceStarter, "ServiceStarter"},
    {K::ServiceStatusChecker, "ServiceStatusChecker"},
    {K::ServiceStopper, "ServiceStopper"},
    {K::SleepBlocker, "SleepBlocker"},
    {K::TaskBlocker, "TaskBlocker"},
    {K::UpdateBlocker, "UpdateBlocker"},
    {K::PowerButtonBlocker, "PowerButtonBlocker"},
    {K::PowerEventMonitor, "PowerEventMonitor"},
    {K::ProcessReviver, "ProcessReviver"},
    {K::VmDetector, "VmDetector"},
}};

// The undo kinds' own definitions carry these names.
constexpr std::array<KindName, restorer_kind_count> kRestorerKinds{{
    {K::RegistryValueRestorer, "RegistryValueRestorer"},
    {K::PowerButtonRestorer, "PowerButtonRestorer"},
    {K::TaskRestorer, "TaskRestorer"},
}};

// Position i of kKinds must hold the kind with value i, and the undo kinds must carry on from
// there: with 28 ordinary kinds, RegistryValueRestorer is 28 and TaskRestorer 30. Without this,
// definition_name_of would return another kind's name.
constexpr bool kinds_follow_enumeration() {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (std::to_underlying(kKinds[i].kind) != static_cast<int>(i)) return false;
  for (std::size_t i = 0; i < kRestorerKinds.size(); ++i)
    if (std::to_underlying(kRestorerKinds[i].kind) != static_cast<int>(handler_kind_count + i)) return false;
  return true;
}
static_assert(kinds_follow_enumeration());

// Names are 10 to 38 bytes long; anything else is refused before comparing.
constexpr std::size_t kShortestName = 10;
// "VmDetector" has 10 bytes and "RegistryIntegerValueExistenceVerifier " has 38 with its trailing
// space. These bounds are not derived from the table, so a kind with a shorter or longer name
// needs them moved, or its lookup gives nothing.
constexpr std::size_t kLongestName = 38;

}  // namespace

// Undo names are not searched: "TaskRestorer" passes the length test and still yields nullopt.
std::optional<HandlerKind> handler_kind_for_name(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return std::nullopt;
  for (const auto& entry : kKinds) {
    if (entry.definition_name.size() == name.size() && entry.definition_name == name) return entry.kind;
  }
  return std::nullopt;
}

// TaskRestorer, value 30, becomes index 2 of the second table. The checked at() throws for a
// number beyond both tables.
std::string_view definition_name_of(HandlerKind kind) {
  const auto index = static_cast<std::size_t>(std::to_underlying(kind));
  if (index >= handler_kind_count) return kRestorerKinds.at(index - handler_kind_count).definition_name;
  return kKinds[index].definition_name;
}

// Drops the trailing space for display. For the two kinds that have one, the result no longer
// matches in handler_kind_for_name; use definition_name_of where the name serves as a key.
std::string_view handler_kind_name(HandlerKind kind) {
  std::string_view name = definition_name_of(kind);
  if (name.ends_with(' ')) name.remove_suffix(1);
  return name;
}

}  // namespace lockdown_model
