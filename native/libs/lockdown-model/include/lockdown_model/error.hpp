// LockdownCoreError: the error value of every lockdown-core operation.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/debug_text.hpp"
#include "base/report.hpp"

namespace lockdown_model {

// The error value of another package (an IpcError, a WindowsError) carried
// inside a LockdownCoreError. The value is kept whole; its display text and
// debug form are taken when it is wrapped, so this library needs neither
// package to print it.
class CarriedError {
 public:
  template <base::Displayable E>
  explicit CarriedError(E error)
      : display_(display(error)),
        debug_(base::debug::of(error)),
        value_(std::make_shared<const std::any>(std::move(error))) {}

  const std::string& display_text() const { return display_; }
  const std::string& debug_form() const { return debug_; }

  // The carried value when it is of type E.
  template <class E>
  const E* get() const {
    return std::any_cast<E>(value_.get());
  }

  friend bool operator==(const CarriedError& a, const CarriedError& b) { return a.debug_ == b.debug_; }

 private:
  std::string display_;
  std::string debug_;
  std::shared_ptr<const std::any> value_;
};

class LockdownCoreError {
 public:
  struct InternalError {
    std::string message;
    bool operator==(const InternalError&) const = default;
  };
  struct OperationFailed {
    std::string message;
    bool operator==(const OperationFailed&) const = default;
  };
  struct IpcError {
    CarriedError error;
    bool operator==(const IpcError&) const = default;
  };
  struct WindowsError {
    CarriedError error;
    bool operator==(const WindowsError&) const = default;
  };
  struct RollbackGenerationFailed {
    std::string message;
    bool operator==(const RollbackGenerationFailed&) const = default;
  };
  struct MissingParameter {
    std::string message;
    bool operator==(const MissingParameter&) const = default;
  };
  struct ParameterDefinitionByIndexNotFound {
    std::size_t index;
    bool operator==(const ParameterDefinitionByIndexNotFound&) const = default;
  };
  struct DefinitionByNameNotFound {
    std::string name;
    bool operator==(const DefinitionByNameNotFound&) const = default;
  };
  struct ParameterNotFound {
    std::int32_t order;
    bool operator==(const ParameterNotFound&) const = default;
  };
  struct ValueNotSet {
    bool operator==(const ValueNotSet&) const = default;
  };
  struct TypeMismatch {
    std::string expected;
    std::string found;
    bool operator==(const TypeMismatch&) const = default;
  };
  struct RequiredButNotProvided {
    bool operator==(const RequiredButNotProvided&) const = default;
  };
  struct RecoveryLog {
    bool operator==(const RecoveryLog&) const = default;
  };

  // The variants in their fixed order.
  using Value = std::variant<InternalError, OperationFailed, IpcError, WindowsError, RollbackGenerationFailed,
                             MissingParameter, ParameterDefinitionByIndexNotFound, DefinitionByNameNotFound,
                             ParameterNotFound, ValueNotSet, TypeMismatch, RequiredButNotProvided, RecoveryLog>;

  // True for the variant types above.
  template <class V>
  static constexpr bool is_variant = []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<V, std::variant_alternative_t<I, Value>> || ...);
  }(std::make_index_sequence<std::variant_size_v<Value>>{});

  // Made from one of the variants above, and nothing else.
  template <class V>
    requires is_variant<std::remove_cvref_t<V>>
  LockdownCoreError(V&& variant) : value_(std::forward<V>(variant)) {}  // NOLINT: implicit by design

  const Value& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }

  // The variant's name, e.g. "TypeMismatch".
  std::string_view variant_name() const;

  bool operator==(const LockdownCoreError&) const = default;

 private:
  Value value_;
};

// The fixed display text, e.g. "Parameter not found with order 3".
std::string display(const LockdownCoreError& error);
// The variant name with its value in parentheses; TypeMismatch as a record.
std::string debug_text(const LockdownCoreError& error);

template <class T>
using Result = base::Result<T, LockdownCoreError>;

// `return lockdown_model::fail(LockdownCoreError::ValueNotSet{});`
inline std::unexpected<base::Report<LockdownCoreError>> fail(
    LockdownCoreError error, std::source_location loc = std::source_location::current()) {
  return base::fail(std::move(error), loc);
}

}  // namespace lockdown_model
