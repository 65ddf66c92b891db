// The 28 built-in operation definitions, the only ones the system uses.
#pragma once

#include "lockdown_model/operation_config.hpp"

namespace lockdown_model {

// A new map of the 28 definitions, keyed by their ids 1 to 28. Every
// parameter is required; no definition carries timestamps.
DefinitionsById build_default_operation_definitions();

}  // namespace lockdown_model
