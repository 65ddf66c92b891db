// An executor that makes a span current around everything it runs, so that a
// coroutine keeps its span when it resumes on another thread.
#pragma once

#include <typeinfo>
#include <utility>

#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>

#include "logging/span.hpp"

namespace runtime {

// The property forwarding of an executor that wraps `Inner` with state of its
// own: queries go to the inner executor; a requirement or a preference gives
// the same kind of executor, with the same state, over the inner executor's
// answer. `Self<I>` builds itself from that answer with `rebind`.
template <template <class> class Self, class Inner>
class ForwardingExecutor {
 public:
  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(self().inner(), p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> Self<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return self().rebind(asio::require(self().inner(), p));
  }

  template <class Property>
  auto prefer(const Property& p) const -> Self<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return self().rebind(asio::prefer(self().inner(), p));
  }

 private:
  const Self<Inner>& self() const noexcept { return static_cast<const Self<Inner>&>(*this); }
};

template <class Inner>
class SpanExecutor : public ForwardingExecutor<SpanExecutor, Inner> {
 public:
  SpanExecutor(Inner inner, logging::SpanRef span) noexcept : inner_(std::move(inner)), span_(std::move(span)) {}

  const Inner& inner() const noexcept { return inner_; }
  const logging::SpanRef& span() const noexcept { return span_; }

  template <class Other>
  SpanExecutor<Other> rebind(Other inner) const {
    return {std::move(inner), span_};
  }

  template <class F>
  void execute(F&& f) const {
    asio::execution::execute(inner_, [span = span_, f = std::forward<F>(f)]() mutable {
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
using IoExecutor = asio::io_context::executor_type;
using IoStrand = asio::strand<IoExecutor>;

// The executor of a task on a runtime's I/O context: the task's own strand
// and its span behind one shared pointer, so that the executor fits inside an
// any_io_executor without an allocation and a copy costs one count. The I/O
// completions of a task reach it with no allocation and no hop through
// further type-erased executors. `Inner` carries the properties asked for
// (work tracking, blocking, relationship); the strand itself is untracked.
// What the copies of a task's executor share.
struct TaskShared {
  IoStrand strand;
  logging::SpanRef span;
};

template <class Inner>
class TaskExecutor : public ForwardingExecutor<TaskExecutor, Inner> {
 public:
  using Shared = TaskShared;

  TaskExecutor(Inner inner, std::shared_ptr<const Shared> shared) noexcept
      : inner_(std::move(inner)), shared_(std::move(shared)) {}

  const IoStrand& strand() const noexcept { return shared_->strand; }
  const logging::SpanRef& span() const noexcept { return shared_->span; }
  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<const Shared>& shared() const noexcept { return shared_; }

  template <class Other>
  TaskExecutor<Other> rebind(Other inner) const {
    return {std::move(inner), shared_};
  }

  template <class F>
  void execute(F&& f) const {
    namespace ex = asio::execution;
    auto run = [shared = shared_, f = std::forward<F>(f)]() mutable {
      logging::SpanScope scope(shared->span, true);
      std::move(f)();
    };
    const bool never = asio::query(inner_, ex::blocking) == ex::blocking.never;
    const bool continuation = asio::query(inner_, ex::relationship) == ex::relationship.continuation;
    const IoStrand& s = shared_->strand;
    if (never && continuation)
      ex::execute(asio::prefer(asio::require(s, ex::blocking.never), ex::relationship.continuation), std::move(run));
    else if (never) ex::execute(asio::require(s, ex::blocking.never), std::move(run));
    else if (continuation) ex::execute(asio::prefer(s, ex::relationship.continuation), std::move(run));
    else ex::execute(s, std::move(run));
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.shared_ == b.shared_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<const Shared> shared_;
};

using IoTaskExecutor = TaskExecutor<IoExecutor>;
// An I/O context's executor with a span (or none): small enough to sit
// inside an any_io_executor without an allocation.
using SpanContextExecutor = SpanExecutor<IoExecutor>;

// The span wrapper inside `ex`, if any. (any_io_executor::target does not
// check the type in this Asio version, so the type is compared first.)
inline const SpanIoExecutor* span_target(const asio::any_io_executor& ex) {
  if (!ex || ex.target_type() != typeid(SpanIoExecutor)) return nullptr;
  return ex.target<SpanIoExecutor>();
}

template <class T>
const T* target_of(const asio::any_io_executor& ex) {
  if (!ex || ex.target_type() != typeid(T)) return nullptr;
  return ex.target<T>();
}

// The I/O context executor beneath `ex` when `ex` is one, or a span or task
// executor over one; nothing otherwise (a strand of the caller's, a pool).
inline std::optional<IoExecutor> context_executor(const asio::any_io_executor& ex) {
  if (const auto* task = target_of<IoTaskExecutor>(ex)) return task->inner();
  if (const auto* spanned = target_of<SpanContextExecutor>(ex)) return spanned->inner();
  if (const auto* plain = target_of<IoExecutor>(ex)) return *plain;
  if (const auto* wrapped = span_target(ex)) {
    if (const auto* plain = target_of<IoExecutor>(wrapped->inner())) return *plain;
  }
  return std::nullopt;
}

// The executor with the span replaced (an executor that already carries a
// span is unwrapped, not nested).
inline asio::any_io_executor with_span(const asio::any_io_executor& ex, logging::SpanRef span) {
  if (const auto* task = target_of<IoTaskExecutor>(ex)) {
    if (task->span() == span) return ex;
    using Shared = IoTaskExecutor::Shared;
    return IoTaskExecutor(task->inner(), std::make_shared<const Shared>(Shared{task->strand(), std::move(span)}));
  }
  if (const auto* spanned = target_of<SpanContextExecutor>(ex))
    return SpanContextExecutor(spanned->inner(), std::move(span));
  if (const auto* plain = target_of<IoExecutor>(ex)) return SpanContextExecutor(*plain, std::move(span));
  if (const auto* wrapped = span_target(ex)) return SpanIoExecutor(wrapped->inner(), std::move(span));
  return SpanIoExecutor(ex, std::move(span));
}

// The executor without a span (a task's executor keeps its strand).
inline asio::any_io_executor without_span(const asio::any_io_executor& ex) {
  if (target_of<IoTaskExecutor>(ex)) return with_span(ex, nullptr);
  if (const auto* spanned = target_of<SpanContextExecutor>(ex)) return spanned->inner();
  if (const auto* wrapped = span_target(ex)) return wrapped->inner();
  return ex;
}

// The executor of a new task: a strand of its own with `span`. A task started
// from another task's executor (or the runtime's) gets a strand directly on
// the I/O context, beside its parent's rather than inside it; on any other
// executor (a strand of the caller's, which the caller means to serialize
// on) the new strand is nested in it.
inline asio::any_io_executor new_task_executor(const asio::any_io_executor& ex, logging::SpanRef span) {
  if (auto context = context_executor(ex)) {
    using Shared = IoTaskExecutor::Shared;
    return IoTaskExecutor(*context,
                          std::make_shared<const Shared>(Shared{asio::make_strand(*context), std::move(span)}));
  }
  return with_span(asio::any_io_executor(asio::make_strand(without_span(ex))), std::move(span));
}

// The executor that runs nothing in a task's order: the I/O context's own,
// or `ex` without span and strands of a task.
inline asio::any_io_executor io_executor(const asio::any_io_executor& ex) {
  if (auto context = context_executor(ex)) return *context;
  auto plain = without_span(ex);
  using Strand = asio::strand<asio::any_io_executor>;
  if (const auto* strand = target_of<Strand>(plain)) return strand->get_inner_executor();
  return plain;
}

}  // namespace runtime
