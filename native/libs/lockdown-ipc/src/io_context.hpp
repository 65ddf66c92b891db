// The I/O context's executor beneath a task's executor.
#pragma once

#include <typeinfo>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include "runtime/span_executor.hpp"

namespace lockdown_ipc::detail {

// `ex` without its spans and strands: the I/O context's own executor. A task
// spawned on it gets a strand of its own beside its parent's, not one nested
// in it (nested, every connection of a server would run in turn on the
// server's strand, one thread at a time), and a timer made on it may outlive
// the task that made it.
inline asio::any_io_executor io_context_executor(asio::any_io_executor ex) {
  using Strand = asio::strand<asio::any_io_executor>;
  for (;;) {
    ex = runtime::without_span(ex);
    if (!ex || ex.target_type() != typeid(Strand)) return ex;
    ex = ex.target<Strand>()->get_inner_executor();
  }
}

}  // namespace lockdown_ipc::detail
