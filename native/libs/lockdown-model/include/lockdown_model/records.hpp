// The protocol records that the lockdown core uses directly as its model.
#pragma once

#include "protocol_client/lockdown_lifecycle.hpp"
#include "protocol_client/lockdown_parameter.hpp"
#include "protocol_client/lockdown_service.hpp"
#include "protocol_client/timestamp.hpp"

namespace lockdown_model {

using protocol::Timestamp;
using protocol::lockdown::lifecycle::v1::ApplicableOperation;
using protocol::lockdown::parameter::v1::Parameter;
using protocol::lockdown::parameter::v1::ParameterValue;
using protocol::lockdown::parameter::v1::StringArray;
using protocol::lockdown::service::v1::OperationDefinition;
using protocol::lockdown::service::v1::ParameterDefinition;
using protocol::lockdown::service::v1::ParameterType;

}  // namespace lockdown_model
