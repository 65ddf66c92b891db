// Parking a coroutine until another thread completes its pipe operation: the
// result is posted to the waiting coroutine's executor, which counts as busy
// until then, and the coroutine's cancellation slot is handed to the
// operation so that a cancelled wait can end it.
#pragma once

#include <functional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace platform::pipes_detail {

// Delivers one result to a parked coroutine; callable from any thread, once.
template <class R>
using Completion = std::move_only_function<void(R)>;

// Suspends until the completion handed to `start(completion, slot)` is called.
template <class R, class Start>
asio::awaitable<R> suspend(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [start = std::move(start)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Held as a wait of the coroutine's context: a context that ends
        // first drops it, and a completion on another thread then finds
        // nothing to resume.
        Completion<R> done = [h = runtime::detail::hold_handler<R>(std::move(handler))](R result) mutable {
          h(std::move(result));
        };
        start(std::move(done), slot);
      },
      asio::use_awaitable);
}

}  // namespace platform::pipes_detail
