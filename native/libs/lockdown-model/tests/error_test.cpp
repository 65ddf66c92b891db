/*
 * Checks the texts, the equality and the carried values of LockdownCoreError. One table drives the
 * first test: each row pairs an error with its display text and its debug form, and the row's
 * position must match the variant's index. The other two tests take an error apart again, first
 * through the value carried inside IpcError, then through a report that has gained a context.
 */
#include "lockdown_model/error.hpp"

#include <gtest/gtest.h>

namespace lockdown_model {
namespace {

using E = LockdownCoreError;

// Stands in for an error of another package.
struct PipeTrouble {
  std::string what;
};
// These two functions supply the inner part of the outer texts: display follows "IPC operation
// failed: ", while debug_text stands between the brackets of IpcError(...).
std::string display(const PipeTrouble& e) { return "pipe trouble: " + e.what; }
std::string debug_text(const PipeTrouble& e) { return "PipeTrouble(" + base::debug::quoted(e.what) + ")"; }

struct Case {
  E error;
  std::string display_text;
  std::string debug_form;
};

TEST(LockdownCoreError, EveryVariantHasItsDisplayTextAndDebugForm) {
  const std::vector<Case> cases = {
      {E::InternalError{"boom"}, "Internal error: boom", R"(InternalError("boom"))"},
      {E::OperationFailed{"not implemented"}, "Operation failed: not implemented",
       R"(OperationFailed("not implemented"))"},
      {E::IpcError{CarriedError(PipeTrouble{"gone"})}, "IPC operation failed: pipe trouble: gone",
       R"(IpcError(PipeTrouble("gone")))"},
      {E::WindowsError{CarriedError(PipeTrouble{"x"})}, "Windows error: pipe trouble: x",
       R"(WindowsError(PipeTrouble("x")))"},
      {E::RollbackGenerationFailed{"r"}, "Rollback generation failed: r", R"(RollbackGenerationFailed("r"))"},
      {E::MissingParameter{"m"}, "Missing parameter: m", R"(MissingParameter("m"))"},
      {E::ParameterDefinitionByIndexNotFound{7}, "Parameter definition not found at index 7",
       "ParameterDefinitionByIndexNotFound(7)"},
      {E::DefinitionByNameNotFound{"ProcessReviver"}, "Operation definition not found by name: ProcessReviver",
       R"(DefinitionByNameNotFound("ProcessReviver"))"},
      {E::ParameterNotFound{-3}, "Parameter not found with order -3", "ParameterNotFound(-3)"},
      {E::ValueNotSet{}, "Parameter value not set", "ValueNotSet"},
      {E::TypeMismatch{"string", "integer"}, "Parameter type mismatch: expected string, found integer",
       R"(TypeMismatch { expected: "string", found: "integer" })"},
      {E::RequiredButNotProvided{}, "Required parameter not provided", "RequiredButNotProvided"},
      {E::RecoveryLog{}, "recovery log operation failed", "RecoveryLog"},
  };
  // Ties the table to the variant: an alternative added without a row stops the test here, before
  // the loop compares positions.
  ASSERT_EQ(cases.size(), std::variant_size_v<E::Value>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Row i must hold alternative i, so rows follow the declaration order; ValueNotSet, for
    // example, is row 9 counted from 0.
    EXPECT_EQ(cases[i].error.value().index(), i) << "variants keep their order";
    EXPECT_EQ(display(cases[i].error), cases[i].display_text);
    EXPECT_EQ(debug_text(cases[i].error), cases[i].debug_form);
  }
}

TEST(LockdownCoreError, CarriedErrorKeepsTheOriginalValue) {
  E error = E::IpcError{CarriedError(PipeTrouble{"gone"})};
  const auto* carried = error.get<E::IpcError>();
  ASSERT_NE(carried, nullptr);
  // Stops on null, because the next line dereferences the same lookup.
  ASSERT_NE(carried->error.get<PipeTrouble>(), nullptr);
  EXPECT_EQ(carried->error.get<PipeTrouble>()->what, "gone");
  // Asking for a type other than the stored one yields null, not a conversion.
  EXPECT_EQ(carried->error.get<int>(), nullptr);
  EXPECT_EQ(error.variant_name(), "IpcError");
}

TEST(LockdownCoreError, ReportsJoinContextsWithTheDisplayText) {
  Result<int> r = fail(E::ParameterNotFound{2});
  ASSERT_FALSE(r);
  auto report = std::move(r.error()).attach("reading hkey");
  EXPECT_EQ(report.text(), "reading hkey: Parameter not found with order 2");
  // Dereferencing the report gives the bare error without "reading hkey", and equality includes
  // the payload: order 2 differs from order 3.
  EXPECT_EQ(*report, E(E::ParameterNotFound{2}));
  EXPECT_NE(*report, E(E::ParameterNotFound{3}));
}

}  // namespace
}  // namespace lockdown_model
