// Package lockdown.parameter.v1.
#include "forms/api.hpp"
#include "lockdown_schemas.hpp"

namespace protocol::lockdown::parameter::v1 {

// The argument type picks the overload, and with it the field table in lockdown_schemas.hpp.
std::string debug_text(const StringArray& m) { return forms::debug::text(m); }
std::string debug_text(const IntegerArray& m) { return forms::debug::text(m); }
std::string debug_text(const ParameterValue& m) { return forms::debug::text(m); }
std::string debug_text(const Parameter& m) { return forms::debug::text(m); }

}  // namespace protocol::lockdown::parameter::v1

// These lines stand outside the package namespace, so the types are named in full. A message added
// here needs its Schema specialisation in lockdown_schemas.hpp as well.
HV_PROTOCOL_JSON_FORMS(protocol::lockdown::parameter::v1::StringArray);
HV_PROTOCOL_JSON_FORMS(protocol::lockdown::parameter::v1::IntegerArray);
HV_PROTOCOL_JSON_FORMS(protocol::lockdown::parameter::v1::ParameterValue);
HV_PROTOCOL_JSON_FORMS(protocol::lockdown::parameter::v1::Parameter);
