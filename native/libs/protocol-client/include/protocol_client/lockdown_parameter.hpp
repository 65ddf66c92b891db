// Package lockdown.parameter.v1: the typed value of one operation parameter.
// Forms: protobuf-JSON (inside ApplicableOperation) and debug text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace protocol::lockdown::parameter::v1 {

struct StringArray {
  std::vector<std::string> values;
  bool operator==(const StringArray&) const = default;
};

struct IntegerArray {
  std::vector<std::int32_t> values;
  bool operator==(const IntegerArray&) const = default;
};

// The oneof `value`: absent (no member) or one of five members, held in the
// order StringVal, IntegerVal, BooleanVal, StringArrayVal, IntegerArrayVal.
struct ParameterValue {
  using Value = std::variant<std::string, std::int32_t, bool, StringArray, IntegerArray>;
  enum class Member : std::size_t { StringVal, IntegerVal, BooleanVal, StringArrayVal, IntegerArrayVal };

  std::optional<Value> value;

  static ParameterValue string_val(std::string v) { return {Value(std::in_place_index<0>, std::move(v))}; }
  static ParameterValue integer_val(std::int32_t v) { return {Value(std::in_place_index<1>, v)}; }
  static ParameterValue boolean_val(bool v) { return {Value(std::in_place_index<2>, v)}; }
  static ParameterValue string_array_val(std::vector<std::string> v) {
    return {Value(std::in_place_index<3>, StringArray{std::move(v)})};
  }
  static ParameterValue integer_array_val(std::vector<std::int32_t> v) {
    return {Value(std::in_place_index<4>, IntegerArray{std::move(v)})};
  }

  // The member held, if any.
  std::optional<Member> member() const {
    if (!value) return std::nullopt;
    return static_cast<Member>(value->index());
  }
  const std::string* if_string() const { return value ? std::get_if<0>(&*value) : nullptr; }
  const std::int32_t* if_integer() const { return value ? std::get_if<1>(&*value) : nullptr; }
  const bool* if_boolean() const { return value ? std::get_if<2>(&*value) : nullptr; }
  const StringArray* if_string_array() const { return value ? std::get_if<3>(&*value) : nullptr; }
  const IntegerArray* if_integer_array() const { return value ? std::get_if<4>(&*value) : nullptr; }

  bool operator==(const ParameterValue&) const = default;
};

// One parameter value of an operation, tied to its definition by `order`.
struct Parameter {
  std::int32_t order = 0;
  std::optional<ParameterValue> value;
  bool operator==(const Parameter&) const = default;
};

std::string debug_text(const StringArray& m);
std::string debug_text(const IntegerArray& m);
std::string debug_text(const ParameterValue& m);
std::string debug_text(const Parameter& m);

}  // namespace protocol::lockdown::parameter::v1
