// The registry handlers (definitions 8 to 16) and the registry value
// restorer, the undo of the two setters. All hold only their definition.
#pragma once

#include <string>

#include "handlers/handler_base.hpp"
#include "lockdown_windows/registry.hpp"

namespace lockdown_core::handlers::windows {

// The key and value an operation names, as read by index 0 to 2.
struct RegistryTarget {
  std::string hkey;
  std::string sub_key;
  std::string value_name;
  platform::Hkey root{};
};

// Reads hkey, sub_key and, with `with_value_name`, value_name.
Result<RegistryTarget> read_registry_target(const ApplicableOperation& operation, const OperationDefinition& definition,
                                            bool with_value_name);
// parse_hkey on the target's name; InvalidHKey as WindowsError.
Result<void> resolve_root(RegistryTarget& target);

// The undo of a setter, read before it runs: the value exactly as it was
// (or its absence) and the topmost key the setter is about to create, or
// that an earlier setter created and no undo has removed yet.
Result<ApplicableOperation> build_registry_value_restorer(const ApplicableOperation& operation,
                                                          const OperationDefinition& definition);
// A setter's write; the keys it creates are remembered for the undos of
// later setters below them.
lockdown_windows::registry::RegistryResult<void> write_setter_value(
    const RegistryTarget& target, const lockdown_windows::registry::RegistryValue& value);

#define HV_REGISTRY_HANDLER(Name, Kind)                                                                         \
  class Name final : public DefinedHandler {                                                                    \
   public:                                                                                                      \
    explicit Name(OperationDefinition definition) : DefinedHandler(HandlerKind::Kind, std::move(definition)) {} \
    asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;                           \
  };

#define HV_REGISTRY_SETTER(Name, Kind)                                                                          \
  class Name final : public DefinedHandler {                                                                    \
   public:                                                                                                      \
    explicit Name(OperationDefinition definition) : DefinedHandler(HandlerKind::Kind, std::move(definition)) {} \
    asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;                           \
    asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_operation(                      \
        const ApplicableOperation& operation, const DefinitionsByName& definitions) override;                   \
  };

HV_REGISTRY_HANDLER(RegistryIntegerValueExistenceVerifier, RegistryIntegerValueExistenceVerifier)
HV_REGISTRY_SETTER(RegistryIntegerValueSetter, RegistryIntegerValueSetter)
HV_REGISTRY_HANDLER(RegistryIntegerValueVerifier, RegistryIntegerValueVerifier)
HV_REGISTRY_HANDLER(RegistryStringValueExistenceVerifier, RegistryStringValueExistenceVerifier)
HV_REGISTRY_SETTER(RegistryStringValueSetter, RegistrySetStringValue)
HV_REGISTRY_HANDLER(RegistryStringValueVerifier, RegistryStringValueVerifier)
HV_REGISTRY_HANDLER(RegistrySubKeyDeleter, RegistrySubKeyDeleter)
HV_REGISTRY_HANDLER(RegistrySubKeyExistenceVerifier, RegistrySubKeyExistenceVerifier)
HV_REGISTRY_HANDLER(RegistryValueDeleter, RegistryValueDeleter)
HV_REGISTRY_HANDLER(RegistryValueRestorer, RegistryValueRestorer)

#undef HV_REGISTRY_HANDLER
#undef HV_REGISTRY_SETTER

}  // namespace lockdown_core::handlers::windows
