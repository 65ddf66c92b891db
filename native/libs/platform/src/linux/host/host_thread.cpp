/*
 * Runs a function on a new thread with a chosen stack size and blocks until it has finished.
 */
#include "platform/host_thread.hpp"

#include <pthread.h>

namespace platform {
namespace {

void* run_body(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

HostResult<void> run_thread_with_stack(std::size_t stack_bytes, const std::string& name,
                                       const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // Only the address of `body` is handed over. The join below keeps the caller's object alive for
  // as long as the thread uses it.
  const int started = pthread_create(&thread, &attr, run_body, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code and does not set errno.
  if (started != 0) return std::unexpected(std::error_code(started, std::system_category()));
  pthread_setname_np(thread, name.c_str());
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace platform
