// Tasks: spawn a coroutine with a join handle that can be awaited and aborted
// and that reports a fault (an escaping exception) with its text; run
// blocking work on the blocking pool.
#pragma once

#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include "base/check.hpp"
#include "logging/log.hpp"
#include "runtime/span_executor.hpp"
#include "runtime/wait_list.hpp"

namespace runtime {

struct JoinError {
  enum class Kind { Cancelled, Panic };
  Kind kind;
  std::string payload;  // the fault's text for Panic

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool is_panic() const { return kind == Kind::Panic; }
};
// "task was cancelled" / "task panicked: <payload>"
std::string display(const JoinError& e);

// The text of an exception, for fault reports.
std::string exception_text(const std::exception_ptr& e);
// True for the operation_aborted error a cancelled wait throws.
bool is_cancellation(const std::exception_ptr& e);

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

template <class T>
struct TaskState : WaitState {
  std::optional<JoinResult<T>> result;
  WaitList joiners;
  asio::cancellation_signal signal;
  bool abort_requested = false;
  asio::any_io_executor strand;

  void finish(JoinResult<T> r) {
    std::unique_lock lock(mutex);
    result = std::move(r);
    auto woken = joiners.take_all();
    lock.unlock();
    wake_all(std::move(woken));
  }

  void finish_with_exception(std::exception_ptr e) {
    bool aborted;
    {
      std::lock_guard lock(mutex);
      aborted = abort_requested;
    }
    if (aborted && is_cancellation(e)) {
      finish(std::unexpected(JoinError{JoinError::Kind::Cancelled, {}}));
    } else {
      finish(std::unexpected(JoinError{JoinError::Kind::Panic, exception_text(e)}));
    }
  }
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

  // Waits for the task's end. Awaiting the handle does not abort the task.
  asio::awaitable<JoinResult<T>> join() {
    auto s = state_;
    auto ec = co_await detail::park(s, s->joiners, 0, [&s] { return s->result.has_value(); });
    detail::throw_if_error(ec);
    std::lock_guard lock(s->mutex);
    auto& result = s->result;
    HV_CHECK(result.has_value(), "a joined task has its result");
    co_return std::move(*result);
  }

  // Asks the task to stop at its current or next suspension point.
  void abort() {
    auto s = state_;
    if (!s) return;
    {
      std::lock_guard lock(s->mutex);
      if (s->result || s->abort_requested) return;
      s->abort_requested = true;
    }
    // The signal is only touched on the task's strand, never beside it.
    asio::dispatch(s->strand, [s] { s->signal.emit(asio::cancellation_type::terminal); });
  }

  // Whether the task has ended; the handle must hold a task.
  bool is_finished() const {
    HV_CHECK(state_, "is_finished on an empty join handle");
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Runs `task` on a strand of its own (see new_task_executor), with the
// calling thread's current span as the task's span.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  auto task_ex = new_task_executor(ex, logging::current_span());
  state->strand = task_ex;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(task_ex, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                     if (e) state->finish_with_exception(e);
                     else state->finish({});
                   }));
  } else {
    asio::co_spawn(task_ex, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e, T v) {
                     if (e) state->finish_with_exception(e);
                     else state->finish(std::move(v));
                   }));
  }
  return JoinHandle<T>(std::move(state));
}

// Spawns a task whose result nobody awaits; a fault is logged
// ("task panicked" with the payload in `err`).
void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view name = "task");

// The process-wide pool for blocking work (file I/O, gRPC, slow platform calls).
asio::thread_pool& blocking_pool();
// A pool of its own for blocking work whose waiter may give up before it
// ends (probes that run on unobserved): such work never holds up the
// blocking pool's file reads and signature checks.
asio::thread_pool& abandonable_pool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with the result; an exception of `fn` is rethrown in the caller.
namespace detail {
// The blocking jobs in flight for one execution context. Each posts its
// result to the context when it ends, so a runtime waits for them before
// its context goes (a job that outlived it would post into freed memory).
class BlockingJobs : public asio::execution_context::service {
 public:
  using key_type = BlockingJobs;
  static asio::execution_context::id id;
  explicit BlockingJobs(asio::execution_context& context) : asio::execution_context::service(context) {}
  void begin();
  void end();
  void wait_idle();

 private:
  void shutdown() override {}
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

// The result of `fn` as a value; nothing (monostate) for void.
template <class F>
auto invoke_to_value(F& fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    fn();
    return std::monostate{};
  } else {
    return fn();
  }
}
}  // namespace detail

template <class F>
auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using V = decltype(detail::invoke_to_value(fn));
  // The initiation is named before the co_await: g++ 12 destroys a
  // temporary lambda of a co_await expression twice, and with it the
  // captured `fn` (a capture with a destructor was freed twice).
  auto initiation = [fn = std::move(fn)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    asio::any_io_executor tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    auto& jobs = asio::use_service<detail::BlockingJobs>(asio::query(ex, asio::execution::context));
    jobs.begin();
    asio::post(blocking_pool(), [fn = std::move(fn), h = std::move(handler), tracked, &jobs]() mutable {
      std::exception_ptr err;
      std::optional<V> value;
      try {
        value.emplace(detail::invoke_to_value(fn));
      } catch (...) {
        err = std::current_exception();
      }
      detail::post_tracked(std::move(tracked),
                           [h = std::move(h), err, value = std::move(value)]() mutable { h(err, std::move(value)); });
      jobs.end();
    });
  };
  auto value =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<V>)>(
          std::move(initiation), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) {
    HV_CHECK(value.has_value(), "a blocking call without a fault has its value");
    co_return std::move(*value);
  }
}

// Starts a coroutine lambda and keeps the lambda (its captures) alive for as
// long as the coroutine runs. A capturing lambda called directly dies at the
// end of the full expression while its coroutine still refers to it.
template <class F>
auto co_lambda(F f) -> std::invoke_result_t<F&> {
  co_return co_await f();
}

// Runs a coroutine inside `span`: the span is current whenever the coroutine
// runs, on whatever thread.
template <class T>
asio::awaitable<T> instrument(logging::Span span, asio::awaitable<T> inner) {
  auto ex = co_await asio::this_coro::executor;
  auto node = span.node();
  if (!node) co_return co_await std::move(inner);
  co_return co_await asio::co_spawn(with_span(ex, node), std::move(inner), asio::use_awaitable);
}

}  // namespace runtime
