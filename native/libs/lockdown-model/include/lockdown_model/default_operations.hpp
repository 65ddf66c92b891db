// The built-in lockdown configuration: the 28 definitions and the 20
// operations (ids 2 to 21) that lock a machine down for an exam. It is the
// only lockdown configuration; every call builds it afresh.
#pragma once

#include "lockdown_model/error.hpp"
#include "lockdown_model/operation_config.hpp"

namespace lockdown_model {

Result<OperationConfig> build_hardcoded_lockdown_config();

// The built-in operations made from `definitions`, in table order. An
// operation whose definition is missing is left out without an error; a
// failure of the builder fails the whole call.
Result<OperationsById> build_default_operations(const DefinitionsByName& definitions);

// The built-in configuration, or the empty one after logging
// "failed to initialize hardcoded lockdown config" with the error.
OperationConfig hardcoded_lockdown_config_or_empty();
// The same fallback for a configuration already built.
OperationConfig lockdown_config_or_empty(Result<OperationConfig> config);

}  // namespace lockdown_model
