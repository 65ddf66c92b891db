// Running pipe calls on an io_context in tests.
#pragma once

#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "platform/named_pipes.hpp"

namespace pipe_test {

// An io_context run by two threads for the fixture's lifetime.
class Io {
 public:
  // The work guard keeps run() from returning while there is nothing to do. The threads start in
  // the body, after ctx_ and work_ have been built.
  Io() : work_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  // stop() makes run() return even if operations are still pending, and the joins must finish
  // before ctx_ is destroyed, since both threads use it.
  ~Io() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks the calling thread until the coroutine ends and rethrows what it threw. Call it from
    // the test's own thread, not from one that runs the context.
    return asio::co_spawn(ctx_, std::move(op), asio::use_future).get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The span only borrows the text, which must outlive any write that uses it.
inline std::span<const std::byte> bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads until `n` bytes came or the pipe failed; the text read and the last result.
inline asio::awaitable<std::pair<std::string, platform::PipeIo>> read_bytes(platform::PipeEnd& end, std::size_t n) {
  std::string out;
  platform::PipeIo last;
  while (out.size() < n) {
    // Asks only for what is still missing, so it never takes bytes past n: with n = 10 and 4 bytes
    // read, the next buffer holds 6.
    std::vector<std::byte> buf(n - out.size());
    last = co_await end.read(buf);
    if (last.error != 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), last.bytes);
  }
  co_return std::pair{out, last};
}

inline asio::awaitable<platform::PipeIo> write_all(platform::PipeEnd& end, std::string_view text) {
  std::size_t done = 0;
  platform::PipeIo last;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from there. On failure the
    // result is that of the failed write alone, not the total.
    last = co_await end.write(bytes(text.substr(done)));
    if (last.error != 0) co_return last;
    done += last.bytes;
  }
  co_return platform::PipeIo{0, done};
}

}  // namespace pipe_test
