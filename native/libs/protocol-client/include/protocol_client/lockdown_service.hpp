// Package lockdown.service.v1: the kinds of operation (held in memory: the
// built-in operation definitions; forms: debug text) and the lockdown
// configuration call (binary and debug text).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol_client/enums.hpp"
#include "protocol_client/errors.hpp"
#include "protocol_client/lockdown_lifecycle.hpp"
#include "protocol_client/timestamp.hpp"

namespace protocol::lockdown::service::v1 {

enum class ParameterType : std::int32_t {
  Unspecified = 0,
  String = 1,
  Int = 2,
  Bool = 3,
};

struct ParameterDefinition {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  std::int32_t order = 0;
  ParameterType parameter_type = ParameterType::Unspecified;
  bool array = false;
  bool optional = false;
  bool operator==(const ParameterDefinition&) const = default;
};

struct OperationDefinition {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  std::vector<ParameterDefinition> parameter_definitions;
  bool operator==(const OperationDefinition&) const = default;
};

// The operations and definitions the server has for one student.
struct LockdownConfig {
  std::vector<lifecycle::v1::ApplicableOperation> applicable_operations;
  std::vector<OperationDefinition> operation_definitions;
  bool operator==(const LockdownConfig&) const = default;
};

// Ids of 0 are not written: both 0 encode to no bytes.
struct GetLockdownConfigRequest {
  std::int64_t organization_id = 0;
  std::int64_t student_id = 0;
  bool operator==(const GetLockdownConfigRequest&) const = default;
};

// `config` is absent when the reply has no field 1.
struct GetLockdownConfigResponse {
  std::optional<LockdownConfig> config;
  bool operator==(const GetLockdownConfigResponse&) const = default;
};

std::string debug_text(ParameterType t);
std::string debug_text(const ParameterDefinition& m);
std::string debug_text(const OperationDefinition& m);
std::string debug_text(const LockdownConfig& m);
std::string debug_text(const GetLockdownConfigRequest& m);
std::string debug_text(const GetLockdownConfigResponse& m);

void encode_get_lockdown_config_request(const GetLockdownConfigRequest& request, std::string& out);
// Unknown fields are skipped.
DecodeResult<GetLockdownConfigResponse> decode_get_lockdown_config_response(std::string_view bytes);

}  // namespace protocol::lockdown::service::v1

template <>
struct protocol::EnumTable<protocol::lockdown::service::v1::ParameterType> {
  static constexpr std::string_view full_name = "lockdown.service.v1.ParameterType";
  static constexpr std::array<EnumValue, 4> values = {{
      {0, "PARAMETER_TYPE_UNSPECIFIED", "Unspecified"},
      {1, "PARAMETER_TYPE_STRING", "String"},
      {2, "PARAMETER_TYPE_INT", "Int"},
      {3, "PARAMETER_TYPE_BOOL", "Bool"},
  }};
};
