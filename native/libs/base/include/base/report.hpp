// Error reports: a package error value with a chain of contexts and attached
// messages. Fallible package functions return Result<T, E>.
#pragma once

#include <any>
#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace base {

// Plain strings can be contexts and errors too (for tests and small tools);
// declared before the concept, since ADL does not look in base for them.
inline std::string display(const std::string& s) { return s; }

// An error type E is printable when `display(const E&)` is found by ADL and
// returns its fixed display text.
template <class E>
concept Displayable = requires(const E& e) {
  { display(e) } -> std::convertible_to<std::string>;
};

struct Frame {
  enum class Kind { Context, Printable, Opaque };
  Kind kind;
  std::string text;                 // display text (contexts and printable attachments)
  std::any value;                   // the context value or opaque attachment
  std::source_location location;
};

// The frames of a report, oldest first. Shared by every Report<E> type so a
// report can change its context type without copying.
class FrameChain {
 public:
  void push(Frame f) { frames_.push_back(std::move(f)); }
  const std::vector<Frame>& frames() const { return frames_; }

  // Every context and printable attachment, newest first, joined with ": ".
  std::string text() const;
  // The newest context's display text alone.
  std::string plain_text() const;
  // The display texts of all contexts, newest first, joined with ": ".
  std::string alternate_text() const;
  // A multi-line tree with source locations, for logs and test failures.
  std::string debug_text() const;

 private:
  std::vector<Frame> frames_;
};

template <Displayable E>
class [[nodiscard]] Report {
 public:
  explicit Report(E error, std::source_location loc = std::source_location::current())
      : chain_(std::make_shared<FrameChain>()) {
    push_context(std::move(error), loc);
  }

  // The newest context.
  const E& current() const { return *current_; }
  const E& operator*() const { return *current_; }
  const E* operator->() const { return current_.get(); }

  Report&& attach(std::string message, std::source_location loc = std::source_location::current()) && {
    mutable_chain().push({Frame::Kind::Printable, std::move(message), {}, loc});
    return std::move(*this);
  }
  Report& attach(std::string message, std::source_location loc = std::source_location::current()) & {
    mutable_chain().push({Frame::Kind::Printable, std::move(message), {}, loc});
    return *this;
  }
  // An attachment that is carried but never printed.
  template <class T>
  Report&& attach_opaque(T value, std::source_location loc = std::source_location::current()) && {
    mutable_chain().push({Frame::Kind::Opaque, {}, std::any(std::move(value)), loc});
    return std::move(*this);
  }

  // Wraps this report in a new context of another (or the same) error type.
  template <Displayable F>
  Report<F> change_context(F context, std::source_location loc = std::source_location::current()) && {
    return Report<F>(std::move(chain_), std::move(context), loc);
  }

  // First context or opaque attachment of type T, newest first.
  template <class T>
  const T* find() const {
    const auto& fs = chain_->frames();
    for (auto it = fs.rbegin(); it != fs.rend(); ++it) {
      if (auto* p = std::any_cast<T>(&it->value)) return p;
    }
    return nullptr;
  }
  template <class T>
  bool contains() const {
    return find<T>() != nullptr;
  }

  std::vector<std::string> attachments() const {
    std::vector<std::string> out;
    for (const auto& f : chain_->frames())
      if (f.kind == Frame::Kind::Printable) out.push_back(f.text);
    return out;
  }

  std::string text() const { return chain_->text(); }
  std::string plain_text() const { return chain_->plain_text(); }
  std::string alternate_text() const { return chain_->alternate_text(); }
  std::string debug_text() const { return chain_->debug_text(); }
  const FrameChain& chain() const { return *chain_; }

 private:
  template <Displayable F>
  friend class Report;

  Report(std::shared_ptr<FrameChain> chain, E error, std::source_location loc) : chain_(std::move(chain)) {
    push_context(std::move(error), loc);
  }

  void push_context(E error, std::source_location loc) {
    current_ = std::make_shared<const E>(error);
    mutable_chain().push({Frame::Kind::Context, std::string(display(*current_)), std::any(std::move(error)), loc});
  }

  // Copies share frames until one of them changes.
  FrameChain& mutable_chain() {
    if (chain_.use_count() > 1) chain_ = std::make_shared<FrameChain>(*chain_);
    return *chain_;
  }

  std::shared_ptr<FrameChain> chain_;
  std::shared_ptr<const E> current_;
};

// The result of a fallible package function: a std::expected that must be
// used, so that a dropped failure does not compile quietly. A call whose
// failure is of no interest says so: `(void)remove_file(path);  // why`.
template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, Report<E>> {
  using Expected = std::expected<T, Report<E>>;

 public:
  using Expected::Expected;
  using Expected::operator=;
  Result() = default;
  Result(const Expected& other) : Expected(other) {}
  Result(Expected&& other) : Expected(std::move(other)) {}
};

// `return base::fail(MyError::Bad);`
template <Displayable E>
std::unexpected<Report<E>> fail(E error, std::source_location loc = std::source_location::current()) {
  return std::unexpected(Report<E>(std::move(error), loc));
}

template <Displayable E>
std::unexpected<Report<E>> fail(Report<E> report) {
  return std::unexpected(std::move(report));
}

// Adds a printable attachment to the error of a result, if any.
template <class T, class E>
Result<T, E> attach(Result<T, E> r, std::string message, std::source_location loc = std::source_location::current()) {
  if (!r) return std::unexpected(std::move(r.error()).attach(std::move(message), loc));
  return r;
}

// Wraps the error of a result in a new context.
template <class F, class T, class E>
Result<T, F> with_context(Result<T, E> r, F context, std::source_location loc = std::source_location::current()) {
  if (!r) return std::unexpected(std::move(r.error()).change_context(std::move(context), loc));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace base

// Propagates the error of an expression of type Result<T, E>:
//   auto v = HV_TRY(parse(x));
#define HV_TRY(...)                                                                 \
  ({                                                                                \
    auto hv_try_result_ = (__VA_ARGS__);                                            \
    if (!hv_try_result_) return std::unexpected(std::move(hv_try_result_).error()); \
    std::move(hv_try_result_).value();                                              \
  })

// Like HV_TRY for Result<void, E>.
#define HV_TRY_VOID(...)                                                            \
  do {                                                                              \
    auto hv_try_result_ = (__VA_ARGS__);                                            \
    if (!hv_try_result_) return std::unexpected(std::move(hv_try_result_).error()); \
  } while (0)
