// Handlers of the built-in definitions on a fresh seeded simulated machine:
// operations built from values by index, the handler's three calls driven
// on a runtime, and what it sent to the notify pipe.
#pragma once

#include <gtest/gtest.h>

#include <variant>

#include "handler_factory.hpp"
#include "lockdown_core/model.hpp"
#include "seeded_machine_fixture.hpp"

namespace lockdown_core::testing {

using ParamValue = std::variant<std::string, std::int32_t, bool, std::vector<std::string>>;

class HandlerTest : public SeededMachineTest {
 protected:
  ~HandlerTest() override { rt->shutdown(); }

  // An operation of a built-in definition with values by parameter index.
  ApplicableOperation op(std::int64_t definition_id, std::vector<ParamValue> values, std::int64_t id = 1) {
    OperationBuilder builder(clone_operation_definition(definitions.at(definition_id)));
    builder.id = id;
    Result<OperationBuilder> step(std::move(builder));
    for (std::size_t i = 0; i < values.size() && step; ++i) {
      std::visit(
          [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) step = std::move(*step).string_parameter_owned(i, v);
            else if constexpr (std::is_same_v<V, std::int32_t>) step = std::move(*step).integer_parameter(i, v);
            else if constexpr (std::is_same_v<V, bool>) step = std::move(*step).boolean_parameter(i, v);
            else step = std::move(*step).string_array_parameter(i, v);
          },
          values[i]);
    }
    EXPECT_TRUE(step) << (step ? "" : display(step.error().current()));
    auto built = std::move(*step).build();
    EXPECT_TRUE(built) << (built ? "" : display(built.error().current()));
    return *built;
  }
  std::unique_ptr<OperationHandler> handler(std::int64_t definition_id) {
    const auto& definition = definitions.at(definition_id);
    return make_handler(*handler_kind_for_name(definition.name), clone_operation_definition(definition));
  }
  Result<void> run(OperationHandler& h, const ApplicableOperation& o) { return rt->block_on(h.run(o)); }
  Result<void> stop(OperationHandler& h, const ApplicableOperation& o) { return rt->block_on(h.stop(o)); }
  Result<std::optional<ApplicableOperation>> rollback(OperationHandler& h, const ApplicableOperation& o) {
    return rt->block_on(h.create_rollback_operation(o, by_name));
  }
  // The display text of a failed call, "" when it succeeded.
  template <class T>
  static std::string error_text(const Result<T>& r) {
    return r ? std::string() : display(r.error().current());
  }

  DefinitionsByName by_name = index_definitions_by_name(build_default_operation_definitions());
};

}  // namespace lockdown_core::testing
