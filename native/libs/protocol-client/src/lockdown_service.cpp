// Package lockdown.service.v1: held in memory, shown in debug text.
#include "forms/api.hpp"
#include "lockdown_schemas.hpp"

namespace protocol::lockdown::service::v1 {

std::string debug_text(ParameterType t) { return enum_debug_text(t); }
std::string debug_text(const ParameterDefinition& m) { return forms::debug::text(m); }
std::string debug_text(const OperationDefinition& m) { return forms::debug::text(m); }

}  // namespace protocol::lockdown::service::v1
