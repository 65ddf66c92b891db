// Parking a coroutine until another thread completes its pipe operation: the
// result is posted to the waiting coroutine's executor, which counts as busy
// until then, and the coroutine's cancellation slot is handed to the
// operation so that a cancelled wait can end it.
#pragma once

#include <functional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace platform::pipes_detail {

// Delivers one result to a parked coroutine; callable from any thread, once.
template <class R>
using Completion = std::move_only_function<void(R)>;

// Posts `fn` to `tracked`; the work count travels inside the posted function,
// so nothing of the target context is touched once the function is queued.
template <class F>
void post_tracked(asio::any_io_executor tracked, F fn) {
  asio::any_io_executor target = asio::prefer(tracked, asio::execution::outstanding_work.untracked);
  asio::post(target, [fn = std::move(fn), work = std::move(tracked)]() mutable {
    auto done = std::move(work);
    fn();
  });
}

// Suspends until the completion handed to `start(completion, slot)` is called.
template <class R, class Start>
asio::awaitable<R> suspend(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [start = std::move(start)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        asio::any_io_executor tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        Completion<R> done = [h = std::move(handler), tracked = std::move(tracked)](R result) mutable {
          post_tracked(std::move(tracked), [h = std::move(h), result = std::move(result)]() mutable {
            std::move(h)(std::move(result));
          });
        };
        start(std::move(done), slot);
      },
      asio::use_awaitable);
}

}  // namespace platform::pipes_detail
