/*
 * Builds the definitions of the undo kinds in code and maps their fixed ids back to kinds.
 * restorer_definition picks the id, description and parameter list for a kind, and make turns
 * these into an OperationDefinition. The two switches mirror each other, so a new undo kind needs
 * a case in both.
 */
#include "handlers/restorer_definitions.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace lockdown_core::handlers {

namespace {

struct Param {
  std::string_view name;
  ParameterType type;
  bool array = false;
};

OperationDefinition make(std::int64_t id, HandlerKind kind, std::string_view description,
                         std::initializer_list<Param> params) {
  OperationDefinition definition;
  definition.id = id;
  // The name comes from the kind, so the two can't drift apart.
  definition.name = std::string(definition_name_of(kind));
  definition.description = std::string(description);
  std::int32_t order = 0;
  for (const auto& p : params) {
    ParameterDefinition param;
    param.name = std::string(p.name);
    param.description = std::string(p.name);
    // The order is the position in the list, counted from 0: for the registry restorer, hkey is 0
    // and sub_key is 1. Inserting a parameter in the middle renumbers those after it, and code
    // that fills or reads them by number must follow.
    param.order = order++;
    param.parameter_type = p.type;
    param.array = p.array;
    definition.parameter_definitions.push_back(std::move(param));
  }
  return definition;
}

}  // namespace

OperationDefinition restorer_definition(HandlerKind kind) {
  using T = ParameterType;
  switch (kind) {
    case HandlerKind::RegistryValueRestorer:
      return make(kRegistryValueRestorerId, kind, "Restore a registry value as it was",
                  {{"hkey", T::String},
                   {"sub_key", T::String},
                   {"value_name", T::String},
                   {"existed", T::Bool},
                   {"value_type", T::Int},
                   {"data", T::String},
                   {"created_key", T::String}});
    case HandlerKind::PowerButtonRestorer:
      return make(kPowerButtonRestorerId, kind, "Restore the power button actions",
                  {{"lid_ac", T::Int},
                   {"lid_dc", T::Int},
                   {"power_button_ac", T::Int},
                   {"power_button_dc", T::Int},
                   {"sleep_button_ac", T::Int},
                   {"sleep_button_dc", T::Int}});
    case HandlerKind::TaskRestorer:
      // The third value marks the parameter as an array; the other lists leave it at false.
      return make(kTaskRestorerId, kind, "Enable scheduled tasks again", {{"task_paths", T::String, true}});
    // A kind that is not an undo kind gets a default-constructed definition, not an error, so
    // callers must pass undo kinds only.
    default: return {};
  }
}

std::optional<HandlerKind> restorer_kind_of_definition(std::int64_t definition_id) {
  switch (definition_id) {
    case kRegistryValueRestorerId: return HandlerKind::RegistryValueRestorer;
    case kPowerButtonRestorerId: return HandlerKind::PowerButtonRestorer;
    case kTaskRestorerId: return HandlerKind::TaskRestorer;
    // An ordinary definition's id ends here; -103, for example, gives TaskRestorer above.
    default: return std::nullopt;
  }
}

}  // namespace lockdown_core::handlers
