/*
 * Gives lockdown errors their three textual forms: the bare variant name, a sentence for people,
 * and a structured form for diagnosis. The error is a variant, and both longer forms pick their
 * text with std::visit over a set of lambdas, one for each kind that has its own wording. The
 * debug form starts from the variant name, so the name table underlies it as well.
 */
#include "lockdown_model/error.hpp"

#include <fmt/format.h>

namespace lockdown_model {
namespace {

// Merges several lambdas into one callable by inheriting from them; the using-declaration brings
// their call operators into one overload set, from which std::visit picks by the alternative's
// type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the compiler deduce the lambda types, which cannot be written out, from the braced list.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using E = LockdownCoreError;

}  // namespace

// Looks the name up by the variant's index, so the table must list the names in the sequence of
// the alternatives in Value.
std::string_view LockdownCoreError::variant_name() const {
  static constexpr std::string_view names[] = {"InternalError",
                                               "OperationFailed",
                                               "IpcError",
                                               "WindowsError",
                                               "RollbackGenerationFailed",
                                               "MissingParameter",
                                               "ParameterDefinitionByIndexNotFound",
                                               "DefinitionByNameNotFound",
                                               "ParameterNotFound",
                                               "ValueNotSet",
                                               "TypeMismatch",
                                               "RequiredButNotProvided",
                                               "RecoveryLog"};
  // Compares the counts only. Swapping two alternatives in Value without swapping their names here
  // would compile and give the wrong name.
  static_assert(std::size(names) == std::variant_size_v<Value>);
  return names[value_.index()];
}

// Has no catch-all lambda, so an alternative added to Value does not compile until it gets a text
// here. An error for order 3 reads "Parameter not found with order 3". The RecoveryLog text is
// fixed and passes on none of the error's detail.
std::string display(const LockdownCoreError& error) {
  return std::visit(
      Overloaded{
          [](const E::InternalError& e) { return fmt::format("Internal error: {}", e.message); },
          [](const E::OperationFailed& e) { return fmt::format("Operation failed: {}", e.message); },
          [](const E::IpcError& e) { return fmt::format("IPC operation failed: {}", e.error.display_text()); },
          [](const E::WindowsError& e) { return fmt::format("Windows error: {}", e.error.display_text()); },
          [](const E::RollbackGenerationFailed& e) { return fmt::format("Rollback generation failed: {}", e.message); },
          [](const E::MissingParameter& e) { return fmt::format("Missing parameter: {}", e.message); },
          [](const E::ParameterDefinitionByIndexNotFound& e) {
            // The index is the position in the definition's list; ParameterNotFound below reports
            // the order instead, and the two numbers can differ for the same parameter.
            return fmt::format("Parameter definition not found at index {}", e.index);
          },
          [](const E::DefinitionByNameNotFound& e) {
            return fmt::format("Operation definition not found by name: {}", e.name);
          },
          [](const E::ParameterNotFound& e) { return fmt::format("Parameter not found with order {}", e.order); },
          [](const E::ValueNotSet&) { return std::string("Parameter value not set"); },
          [](const E::TypeMismatch& e) {
            return fmt::format("Parameter type mismatch: expected {}, found {}", e.expected, e.found);
          },
          [](const E::RequiredButNotProvided&) { return std::string("Required parameter not provided"); },
          [](const E::RecoveryLog&) { return std::string("recovery log operation failed"); },
      },
      error.value());
}

// Wraps the payload in the variant name, as in MissingParameter(...). The generic lambda at the
// end takes the kinds without a lambda of their own, ValueNotSet, RequiredButNotProvided and
// RecoveryLog, and returns the bare name. An alternative added to Value would land there too,
// without a compile error and without its payload.
std::string debug_text(const LockdownCoreError& error) {
  std::string name(error.variant_name());
  // Holds `name` by reference, which is fine as it is called only while this function runs.
  auto with = [&](const std::string& inner) { return name + "(" + inner + ")"; };
  return std::visit(
      Overloaded{
          [&](const E::InternalError& e) { return with(base::debug::of(e.message)); },
          [&](const E::OperationFailed& e) { return with(base::debug::of(e.message)); },
          [&](const E::IpcError& e) { return with(e.error.debug_form()); },
          [&](const E::WindowsError& e) { return with(e.error.debug_form()); },
          [&](const E::RollbackGenerationFailed& e) { return with(base::debug::of(e.message)); },
          [&](const E::MissingParameter& e) { return with(base::debug::of(e.message)); },
          [&](const E::ParameterDefinitionByIndexNotFound& e) { return with(base::debug::of(e.index)); },
          [&](const E::DefinitionByNameNotFound& e) { return with(base::debug::of(e.name)); },
          [&](const E::ParameterNotFound& e) { return with(base::debug::of(e.order)); },
          [&](const E::TypeMismatch& e) {
            // Two values need labels to be told apart, so this kind is written as a record with
            // fields instead of going through `with`.
            return base::debug::Record(name).field("expected", e.expected).field("found", e.found).finish();
          },
          [&](const auto&) { return name; },
      },
      error.value());
}

}  // namespace lockdown_model
