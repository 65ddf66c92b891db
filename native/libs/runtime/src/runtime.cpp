/*
 * Runs coroutines on a set of threads that share one asio context, and turns the exceptions that
 * end tasks into text or log records. A work guard keeps the threads waiting in the context while
 * nothing is queued. Shutdown releases that guard, stops the context, joins the threads, and then
 * waits until the count of running blocking jobs is zero.
 */
#include "runtime/runtime.hpp"

#include <system_error>

#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace runtime {

std::string display(RuntimeError) { return "Failed building the Runtime"; }

std::string display(const JoinError& e) {
  if (e.kind == JoinError::Kind::Cancelled) return "task was cancelled";
  return "task panicked: " + e.payload;
}

std::string exception_text(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

// The pointer must not be null, as rethrowing a null one is undefined; spawn_detached returns on
// null before it asks.
bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view name) {
  // The span is read here, on the calling thread. The name is copied into the handler because the
  // view may be gone when the task ends.
  asio::co_spawn(new_task_executor(ex, logging::current_span()), std::move(task),
                 [name = std::string(name)](std::exception_ptr e) {
                   if (!e) return;
                   if (is_cancellation(e)) return;
                   auto text = exception_text(e);
                   HV_ERROR("runtime::task", "task panicked", {"task", name}, {"err", text});
                 });
}

namespace detail {

asio::execution_context::id BlockingJobs::id;

void BlockingJobs::begin() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void BlockingJobs::end() {
  // Notified under the lock: the waiter may free this service once it has it.
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

void BlockingJobs::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace detail

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(8);
  return pool;
}

asio::thread_pool& abandonable_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(context_)) {
  // hardware_concurrency may return 0 when the count is unknown, so the floor covers that too: 0
  // or 1 gives 2 threads, 8 gives 8.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  } catch (...) {
    // No destructor runs for an object whose constructor throws, and destroying a joinable
    // std::thread terminates the process, so the threads already started are joined before the
    // error goes on.
    shutdown();
    throw;
  }
}

base::Result<std::unique_ptr<Runtime>, RuntimeError> Runtime::create(std::size_t threads) {
  try {
    return std::unique_ptr<Runtime>(new Runtime(threads));
  } catch (const std::exception& e) {
    return std::unexpected(base::Report<RuntimeError>(RuntimeError::Build).attach(e.what()));
  }
}

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  threads_.clear();
  // Blocking jobs still post their results here: the context stays until
  // they have.
  asio::use_service<detail::BlockingJobs>(context_).wait_idle();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace runtime
