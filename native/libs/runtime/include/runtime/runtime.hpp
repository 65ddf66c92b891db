// The program's asynchronous runtime: one io_context run by a pool of threads.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/check.hpp"
#include "base/report.hpp"
#include "runtime/task.hpp"

namespace runtime {

enum class RuntimeError { Build };
// "Failed building the Runtime"
std::string display(RuntimeError e);

class Runtime {
 public:
  // threads = 0: one per processor.
  static base::Result<std::unique_ptr<Runtime>, RuntimeError> create(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Everything run through this executor starts with no current span (or
  // the span of the task it belongs to).
  asio::any_io_executor executor() { return SpanContextExecutor(context_.get_executor(), nullptr); }
  asio::io_context& context() { return context_; }

  // Runs the main routine and blocks the calling thread until it ends. A
  // fault of the routine is rethrown here. Never called on one of the
  // runtime's own threads: the routine might need that thread to finish.
  template <class T>
  T block_on(asio::awaitable<T> main) {
    HV_CHECK(!context_.get_executor().running_in_this_thread(), "block_on on a thread of the same runtime");
    std::promise<T> done;
    auto fut = done.get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(executor(), std::move(main), [&done](std::exception_ptr e) {
        if (e) done.set_exception(e);
        else done.set_value();
      });
    } else {
      asio::co_spawn(executor(), std::move(main), [&done](std::exception_ptr e, T v) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(v));
      });
    }
    return fut.get();
  }

  // Stops the threads; pending tasks are dropped.
  void shutdown();

 private:
  explicit Runtime(std::size_t threads);
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace runtime
