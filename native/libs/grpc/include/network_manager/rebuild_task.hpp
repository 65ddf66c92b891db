// The rebuild of one client entry as a task of its own.
#pragma once

#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "logging/log.hpp"
#include "network_manager/client_wrappers.hpp"
#include "runtime/task.hpp"

namespace network_manager {

template <class Kind>
using RebuildTask = runtime::JoinHandle<std::optional<ClientWrapper<Kind>>>;

namespace detail {
template <class Kind>
asio::awaitable<std::optional<ClientWrapper<Kind>>> rebuild_owned(std::optional<ClientWrapper<Kind>> entry,
                                                                  HttpClient http_client, Region region) {
  co_await reinitialize_client<Kind>(entry, http_client, region);
  co_return std::move(entry);
}
}  // namespace detail

// Rebuilds a copy of `entry`. The task owns everything it uses, so it may
// outlive the coroutine that started it; the manager's field is only
// written by take_rebuilt_entry.
template <class Kind>
RebuildTask<Kind> spawn_rebuild(const asio::any_io_executor& executor, std::optional<ClientWrapper<Kind>> entry,
                                HttpClient http_client, Region region) {
  return runtime::spawn(executor, detail::rebuild_owned<Kind>(std::move(entry), std::move(http_client), region));
}

// The entry the task handed back goes into `field`. A task that faulted is
// logged ("failed to reinitialize client") and the previous entry, with its
// tokens, stays.
template <class Kind>
asio::awaitable<void> take_rebuilt_entry(RebuildTask<Kind>& task, std::optional<ClientWrapper<Kind>>& field) {
  auto rebuilt = co_await task.join();
  if (!rebuilt) {
    HV_ERROR("grpc::network_manager", "failed to reinitialize client", {"client", Kind::field_name},
             {"err", display(rebuilt.error())});
    co_return;
  }
  field = std::move(*rebuilt);
}

}  // namespace network_manager
