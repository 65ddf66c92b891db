// Package lockdown.opplatform.v1.
#include "forms/api.hpp"
#include "lockdown_schemas.hpp"

namespace protocol::lockdown::opplatform::v1 {

// The debug text draws on the Schema specialisation for OperationPlatform in lockdown_schemas.hpp,
// so field changes belong there.
std::string debug_text(const OperationPlatform& m) { return forms::debug::text(m); }

}  // namespace protocol::lockdown::opplatform::v1

HV_PROTOCOL_JSON_FORMS(protocol::lockdown::opplatform::v1::OperationPlatform);
