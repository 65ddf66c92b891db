// An executor that makes a span current around everything it runs, so that a
// coroutine keeps its span when it resumes on another thread.
#pragma once

#include <typeinfo>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include "logging/span.hpp"

namespace runtime {

template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, logging::SpanRef span) noexcept
      : inner_(std::move(inner)), span_(std::move(span)) {}

  const Inner& inner() const noexcept { return inner_; }
  const logging::SpanRef& span() const noexcept { return span_; }

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), span_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), span_};
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
      logging::SpanScope scope(span, true);
      std::move(f)();
    });
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  logging::SpanRef span_;
};

using SpanIoExecutor = SpanExecutor<asio::any_io_executor>;

// The span wrapper inside `ex`, if any. (any_io_executor::target does not
// check the type in this Asio version, so the type is compared first.)
inline const SpanIoExecutor* span_target(const asio::any_io_executor& ex) {
  if (!ex || ex.target_type() != typeid(SpanIoExecutor)) return nullptr;
  return ex.target<SpanIoExecutor>();
}

// The executor with the span replaced (an executor that already carries a
// span is unwrapped, not nested).
inline asio::any_io_executor with_span(const asio::any_io_executor& ex, logging::SpanRef span) {
  if (const auto* wrapped = span_target(ex)) return SpanIoExecutor(wrapped->inner(), std::move(span));
  return SpanIoExecutor(ex, std::move(span));
}

// The executor without any span wrapper.
inline asio::any_io_executor without_span(const asio::any_io_executor& ex) {
  if (const auto* wrapped = span_target(ex)) return wrapped->inner();
  return ex;
}

}  // namespace runtime
