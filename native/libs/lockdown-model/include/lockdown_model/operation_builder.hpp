// OperationBuilder: how the system makes operations of its own (the built-in
// configuration and every rollback operation). Setters are addressed by the
// parameter's index in the definition; values are stored by its order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lockdown_model/error.hpp"
#include "lockdown_model/records.hpp"

namespace lockdown_model {

// A deep copy of a definition, from which a builder is started.
OperationDefinition clone_operation_definition(const OperationDefinition& definition);

class OperationBuilder {
 public:
  explicit OperationBuilder(OperationDefinition definition);

  // Every setter and build() use the builder up; on an error the builder and
  // the value are discarded.
  Result<OperationBuilder> string_parameter(std::size_t index, std::string_view text) &&;
  Result<OperationBuilder> string_parameter_owned(std::size_t index, std::string text) &&;
  Result<OperationBuilder> boolean_parameter(std::size_t index, bool value) &&;
  Result<OperationBuilder> integer_parameter(std::size_t index, std::int32_t value) &&;
  Result<OperationBuilder> string_array_parameter(std::size_t index, std::vector<std::string> values) &&;

  // The operation, or MissingParameter for the first required parameter
  // (in the definition's list order) that has no value.
  Result<ApplicableOperation> build() &&;
  // As build(), stamped with `now` in place of the clock.
  Result<ApplicableOperation> build_at(std::chrono::system_clock::time_point now) &&;

  // Plain fields, set directly by callers; none is tested.
  OperationDefinition definition;
  std::unordered_map<std::int32_t, ParameterValue> parameter_values;
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<Timestamp> valid_from;
  std::optional<Timestamp> valid_to;
  std::optional<std::int64_t> organization_id;
  std::optional<std::int64_t> student_id;
  std::optional<std::int64_t> overrides_operation_id;
  bool is_enabled = true;
  bool require_administrator = false;

 private:
  // Steps 1 to 3 of every setter: the index, the array flag, then the store.
  Result<OperationBuilder> store(std::size_t index, bool array_value, std::string_view kind, ParameterValue value) &&;
};

// Seconds and nanoseconds since 1970-01-01T00:00:00Z; both 0 before it.
Timestamp timestamp_at(std::chrono::system_clock::time_point now);

}  // namespace lockdown_model
