// Blocking work of the run, moved off the I/O threads and awaited for a
// bounded time.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>

#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace diagnostics::detail {

// Set once the awaiting side stopped waiting (its limit passed or the run
// was abandoned); long blocking work checks it between its waits.
using GiveUpFlag = std::shared_ptr<std::atomic<bool>>;

// Sets the flag when the awaiting coroutine leaves, however it leaves.
class GiveUpOnExit {
 public:
  explicit GiveUpOnExit(GiveUpFlag flag) : flag_(std::move(flag)) {}
  ~GiveUpOnExit() { flag_->store(true); }
  GiveUpOnExit(const GiveUpOnExit&) = delete;
  GiveUpOnExit& operator=(const GiveUpOnExit&) = delete;

 private:
  GiveUpFlag flag_;
};

// Runs `work(flag)` on the pool for abandonable work and waits for its result for at
// most `limit`. Nothing when the limit passes, the run is abandoned or the
// work throws; the work then runs on unobserved and its result is dropped.
// Unlike spawn_blocking, the wait can end before the work does, and the work
// touches no executor when it finishes, so it may outlive the runtime.
template <class F>
auto run_blocking_for(runtime::Duration limit, F work)
    -> asio::awaitable<std::optional<std::invoke_result_t<F&, const GiveUpFlag&>>> {
  using R = std::invoke_result_t<F&, const GiveUpFlag&>;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  GiveUpOnExit give_up(flag);
  auto [tx, rx] = runtime::oneshot::channel<R>();
  auto job = [work = std::move(work), tx = std::move(tx), flag]() mutable {
    try {
      (void)tx.send(work(flag));
    } catch (...) {
      // A dropped sender ends the wait with nothing.
    }
  };
  asio::post(runtime::abandonable_pool(), std::move(job));
  std::optional<std::expected<std::expected<R, runtime::oneshot::RecvError>, runtime::Elapsed>> got;
  try {
    auto waited = co_await runtime::timeout(limit, rx.recv());
    got.emplace(std::move(waited));
  } catch (const asio::multiple_exceptions& both) {
    // An abandoned run cancels the wait and the timer together; report the
    // cancellation itself, not the pair.
    std::rethrow_exception(both.first_exception());
  }
  if (!*got || !**got) co_return std::nullopt;
  co_return std::move(***got);
}

}  // namespace diagnostics::detail
