/*
 * Maps a handler kind to a newly created handler object and passes the operation definition into
 * it. The switch is the one place here that ties kinds to classes, and callers get back only the
 * base interface, which they own. No state is kept, so two calls with the same kind give two
 * independent handlers.
 */
#include "handler_factory.hpp"

#include <stdexcept>

#include "handlers/windows/blocker_handlers.hpp"
#include "handlers/windows/check_handlers.hpp"
#include "handlers/windows/monitor_handlers.hpp"
#include "handlers/windows/power_handlers.hpp"
#include "handlers/windows/process_monitor.hpp"
#include "handlers/windows/process_reviver.hpp"
#include "handlers/windows/registry_handlers.hpp"
#include "handlers/windows/service_handlers.hpp"

namespace lockdown_core {

namespace {

// Needs `H` to derive from the base handler and to be constructible from a definition alone. The
// object is later destroyed through the base pointer, so the base must have a virtual destructor.
template <class H>
std::unique_ptr<OperationHandler> make(OperationDefinition definition) {
  return std::make_unique<H>(std::move(definition));
}

}  // namespace

// Every kind has its line: a new kind without one is a compile warning.
std::unique_ptr<OperationHandler> make_handler(HandlerKind kind, OperationDefinition definition) {
  namespace w = handlers::windows;
  using K = HandlerKind;
  // Only one case runs, so the definition is moved at most once even though every line moves it.
  // Leaving out a default case is what lets the compiler notice a kind that is not listed.
  switch (kind) {
    case K::ProcessMonitor: return make<w::ProcessMonitor>(std::move(definition));
    case K::ProcessReviver: return make<w::ProcessReviver>(std::move(definition));
    case K::RegistryIntegerValueExistenceVerifier:
      return make<w::RegistryIntegerValueExistenceVerifier>(std::move(definition));
    case K::RegistryIntegerValueSetter: return make<w::RegistryIntegerValueSetter>(std::move(definition));
    case K::RegistryIntegerValueVerifier: return make<w::RegistryIntegerValueVerifier>(std::move(definition));
    case K::RegistryStringValueExistenceVerifier:
      return make<w::RegistryStringValueExistenceVerifier>(std::move(definition));
    // The kind and the class order their words differently here, so a search for one name does not
    // find the other.
    case K::RegistrySetStringValue: return make<w::RegistryStringValueSetter>(std::move(definition));
    case K::RegistryStringValueVerifier: return make<w::RegistryStringValueVerifier>(std::move(definition));
    case K::RegistrySubKeyDeleter: return make<w::RegistrySubKeyDeleter>(std::move(definition));
    case K::RegistrySubKeyExistenceVerifier: return make<w::RegistrySubKeyExistenceVerifier>(std::move(definition));
    case K::RegistryValueDeleter: return make<w::RegistryValueDeleter>(std::move(definition));
    case K::RegistryValueRestorer: return make<w::RegistryValueRestorer>(std::move(definition));
    case K::ServiceExistenceVerifier: return make<w::ServiceExistenceVerifier>(std::move(definition));
    case K::ServiceStatusChecker: return make<w::ServiceStatusChecker>(std::move(definition));
    // Starting and stopping share one class, so the kind is passed along to tell them apart. That
    // extra argument is why this line bypasses the template.
    case K::ServiceStarter:
    case K::ServiceStopper: return std::make_unique<w::ServiceController>(kind, std::move(definition));
    case K::SleepBlocker: return make<w::SleepBlocker>(std::move(definition));
    case K::PowerButtonBlocker: return make<w::PowerButtonBlocker>(std::move(definition));
    case K::PowerButtonRestorer: return make<w::PowerButtonRestorer>(std::move(definition));
    case K::PowerEventMonitor: return make<w::PowerEventMonitor>(std::move(definition));
    // The class drops the prefix that the kind carries, as the audio monitor below does too, since
    // its namespace already says it.
    case K::WindowsHotkeyBlocker: return make<w::HotkeyBlocker>(std::move(definition));
    case K::WindowsAudioMonitor: return make<w::AudioMonitor>(std::move(definition));
    case K::DeviceAccessibilityCheck: return make<w::DeviceAccessibilityCheck>(std::move(definition));
    case K::DllExportChecker: return make<w::DllExportChecker>(std::move(definition));
    case K::FileExistenceVerifier: return make<w::FileExistenceVerifier>(std::move(definition));
    case K::MacAddressChecker: return make<w::MacAddressChecker>(std::move(definition));
    case K::SerialChecker: return make<w::SerialChecker>(std::move(definition));
    case K::VmDetector: return make<w::VmDetector>(std::move(definition));
    case K::TaskBlocker: return make<w::TaskBlocker>(std::move(definition));
    case K::TaskRestorer: return make<w::TaskRestorer>(std::move(definition));
    case K::UpdateBlocker: return make<w::UpdateBlocker>(std::move(definition));
  }
  // Reached only when `kind` holds a value outside the listed cases, such as a number cast to the
  // enum. Throwing keeps the function from running off its end without a return value, and means a
  // caller never receives a null handler.
  throw std::logic_error("no handler for this kind");
}

}  // namespace lockdown_core
