// The lockdown model as the core speaks it: the model's records, errors,
// operations and configurations, named in the core's namespace as they are
// in the model's.
#pragma once

#include "lockdown_model/default_operation_definitions.hpp"
#include "lockdown_model/default_operations.hpp"
#include "lockdown_model/error.hpp"
#include "lockdown_model/handler_kind.hpp"
#include "lockdown_model/operation_builder.hpp"
#include "lockdown_model/operation_config.hpp"
#include "lockdown_model/parameter_accessors.hpp"
#include "lockdown_model/records.hpp"

namespace lockdown_core {

using lockdown_model::ApplicableOperation;
using lockdown_model::OperationDefinition;
using lockdown_model::Parameter;
using lockdown_model::ParameterDefinition;
using lockdown_model::ParameterType;
using lockdown_model::ParameterValue;

using lockdown_model::CarriedError;
using lockdown_model::fail;
using lockdown_model::LockdownCoreError;
using lockdown_model::Result;

using lockdown_model::all_handler_kind_count;
using lockdown_model::definition_name_of;
using lockdown_model::handler_kind_count;
using lockdown_model::handler_kind_for_name;
using lockdown_model::HandlerKind;
using lockdown_model::restorer_kind_count;

using lockdown_model::build_default_operation_definitions;
using lockdown_model::clone_operation_definition;
using lockdown_model::DefinitionsById;
using lockdown_model::DefinitionsByName;
using lockdown_model::find_definition_by_name;
using lockdown_model::get_boolean_parameter;
using lockdown_model::get_integer_parameter;
using lockdown_model::get_string_array_parameter;
using lockdown_model::get_string_parameter;
using lockdown_model::hardcoded_lockdown_config_or_empty;
using lockdown_model::index_definitions_by_name;
using lockdown_model::OperationBuilder;
using lockdown_model::OperationConfig;

}  // namespace lockdown_core
