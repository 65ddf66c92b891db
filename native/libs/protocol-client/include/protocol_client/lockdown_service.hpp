// Package lockdown.service.v1: the kinds of operation. Held in memory only
// (the built-in operation definitions); forms: debug text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol_client/enums.hpp"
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

std::string debug_text(ParameterType t);
std::string debug_text(const ParameterDefinition& m);
std::string debug_text(const OperationDefinition& m);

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
