/*
 * Turns the constant rows of the definition table into protocol records keyed by definition id.
 * Each row is joined to its id by name, then run through two small builders: the inner one makes a
 * parameter, the outer one appends it to the definition. Parameters are appended in row order,
 * which fixes the index that setters and accessors later use. The map is built afresh on each
 * call, so a caller may move from it.
 */
#include "lockdown_model/default_operation_definitions.hpp"

#include <unordered_map>

#include "default_definition_table.hpp"

namespace lockdown_model {
namespace {

class ParameterDefinitionBuilder {
 public:
  explicit ParameterDefinitionBuilder(std::string_view name) { param_.name = name; }
  ParameterDefinitionBuilder& description(std::string_view text) {
    param_.description = text;
    return *this;
  }
  ParameterDefinitionBuilder& order(std::int32_t order) {
    param_.order = order;
    return *this;
  }
  ParameterDefinitionBuilder& parameter_type(ParameterType type) {
    param_.parameter_type = type;
    return *this;
  }
  ParameterDefinitionBuilder& array(bool array) {
    param_.array = array;
    return *this;
  }
  // Moves the record out, so a builder is good for one build() only; the chained setters return
  // references to that same builder.
  ParameterDefinition build() { return std::move(param_); }

 private:
  ParameterDefinition param_;  // id 0, required
};

class DefinitionBuilder {
 public:
  explicit DefinitionBuilder(std::string_view name) { definition_.name = name; }
  DefinitionBuilder& id(std::int64_t id) {
    definition_.id = id;
    return *this;
  }
  DefinitionBuilder& description(std::string_view text) {
    definition_.description = text;
    return *this;
  }
  // Appending fixes the parameter's position.
  DefinitionBuilder& parameter(ParameterDefinition param) {
    definition_.parameter_definitions.push_back(std::move(param));
    return *this;
  }
  OperationDefinition build() { return std::move(definition_); }  // never timestamped

 private:
  OperationDefinition definition_;
};

ParameterType parameter_type_of(detail::ParamType type) {
  switch (type) {
    case detail::ParamType::String: return ParameterType::String;
    case detail::ParamType::Int: return ParameterType::Int;
    case detail::ParamType::Bool: return ParameterType::Bool;
  }
  // Reached only by a value that is none of the three enumerators.
  return ParameterType::Unspecified;
}

// Carries the order over as written instead of deriving it from `i`. The verifier's "value" thus
// lands at position 3 with order 4.
OperationDefinition definition_of(const detail::DefinitionRow& row, std::int64_t id) {
  DefinitionBuilder builder(row.name);
  builder.id(id).description(row.description);
  for (std::size_t i = 0; i < row.param_count; ++i) {
    const auto& p = row.params[i];
    builder.parameter(ParameterDefinitionBuilder(p.name)
                          .description(p.description)
                          .order(p.order)
                          .parameter_type(parameter_type_of(p.type))
                          .array(p.array)
                          .build());
  }
  return builder.build();
}

}  // namespace

// The names are gathered into a map of views first, which is sound because the views point at
// string literals that live as long as the program.
DefinitionsById build_default_operation_definitions() {
  std::unordered_map<std::string_view, std::int64_t> ids;
  for (const auto& [name, id] : detail::kDefinitionIds) ids.emplace(name, id);

  DefinitionsById definitions;
  definitions.reserve(detail::kDefinitionRows.size());
  for (const auto& row : detail::kDefinitionRows) {
    const std::int64_t id = ids.at(row.name);  // every row's name is in the table
    // Assigning would let a later row replace an earlier one with the same id; with the ids 1 to
    // 28 all distinct, the result has 28 entries.
    definitions.insert_or_assign(id, definition_of(row, id));
  }
  return definitions;
}

}  // namespace lockdown_model
