/*
 * Dispatches each completion of the shared queue to the Step whose address is its tag, on one
 * detached thread.
 */
#include "call_engine.hpp"

#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace server_calls::detail {

CallEngine& CallEngine::instance() {
  static auto* engine = new CallEngine();
  return *engine;
}

// queue_ is declared before thread_ and so is constructed before run() can touch it.
CallEngine::CallEngine() : thread_([this] { run(); }) { thread_.detach(); }

void CallEngine::run() {
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) {
    auto* step = static_cast<Step*>(tag);
    // The thread's edge: a throw here would end the process.
    try {
      step->proceed(ok);
    } catch (...) {
      auto fault = std::current_exception();
      HV_ERROR("server_calls::raw_call", "call step failed", {"err", runtime::exception_text(fault)});
      step->fail(fault);
    }
  }
}

}  // namespace server_calls::detail
