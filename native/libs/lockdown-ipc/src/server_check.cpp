// The peer check of each accepted connection.
#include <fmt/format.h>

#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/client_registry.hpp"
#include "logging/log.hpp"
#include "server_parts.hpp"

namespace lockdown_ipc::server_detail {

namespace {

constexpr const char* kServerCheckTarget = "lockdown_ipc::server";

// Passes ownership of the pipe to the connection loop. A failed send is logged and goes no
// further, so the caller cannot tell it from success.
void accept(std::unique_ptr<platform::ServerPipe> connection, ConnectionSender& sender, std::uint32_t instance_id) {
  HV_DEBUG(kServerCheckTarget, "client passed validation", {"instance_id", instance_id});
  if (!sender.send(PendingConnection{std::move(connection), instance_id}))
    HV_WARN(kServerCheckTarget, "Failed to send connection to main loop", {"instance_id", instance_id});
}

// Ends a connection that failed the check. On the lockdown pipe it also asks the notify server to
// abort, and throws if that request fails. `path` is a reference, so the caller must keep its
// string alive until this coroutine has ended; the caller here does so by awaiting it directly.
asio::awaitable<void> refuse(std::unique_ptr<platform::ServerPipe> connection, const std::string& path,
                             std::string reason) {
  HV_ERROR(kServerCheckTarget, "unauthorized IPC client attempted to connect", {"err", reason});
  // A failed disconnect is not a reason to stop: the abort request below still has to go out.
  if (auto d = connection->disconnect(); !d)
    HV_WARN(kServerCheckTarget, "failed to disconnect pipe instance", {"err", display(d.error())});
  if (is_lockdown_pipe(path)) {
    auto aborted = co_await send_abort_to_notify_server(reason);
    if (!aborted) {
      auto text = aborted.error().text();
      HV_ERROR(kServerCheckTarget, "failed to signal that lockdown should be aborted", {"err", text});
      // A coroutine's parameters live as long as its frame, so the reset destroys the pipe before
      // the exception leaves rather than with the frame.
      connection.reset();
      throw std::runtime_error(fmt::format("failed to abort lockdown: {}\n{}", reason, text));
    }
  }
  connection.reset();
}

}  // namespace

// Without `verify_signature` the connection goes on unchecked. Otherwise a process id is needed
// first, and then `check_peer_process` decides. The strings and settings come by value because the
// coroutine uses them after it has been suspended.
asio::awaitable<void> accept_and_validate_client(std::unique_ptr<platform::ServerPipe> connection, std::string path,
                                                 CodesignConfig settings, SharedValidationCache cache,
                                                 ConnectionSender sender, std::uint32_t instance_id) {
  if (!settings.verify_signature) co_return accept(std::move(connection), sender, instance_id);
  auto pid = pipe_client_process_id(*connection);
  // Two failures are told apart here: a null `peer` means the lookup failed, an empty `*peer` that
  // it succeeded but found no process id.
  const auto* peer = pid ? &*pid : nullptr;
  if (!peer || !*peer) {
    // This text stays the reason when the lookup gave no error of its own; a lookup error replaces
    // it.
    std::string reason = "Failed to get client process ID and code signing requires it";
    if (!pid) {
      reason = display(pid.error());
      HV_WARN(kServerCheckTarget, "no pid found for client despite having connected", {"err", reason});
    } else {
      HV_WARN(kServerCheckTarget, "no pid found for client despite having connected");
    }
    // With this setting a client without a process id skips the signature check altogether.
    if (settings.allow_missing_pid) co_return accept(std::move(connection), sender, instance_id);
    HV_ERROR(kServerCheckTarget, "failed to get client process ID and code signing requires it");
    co_return co_await refuse(std::move(connection), path, std::move(reason));
  }
  auto checked = co_await check_peer_process(settings, **peer, cache);
  if (!checked) {
    auto text = checked.error().text();
    HV_ERROR(kServerCheckTarget, "unverified process attempted to connect to IPC server", {"error", text},
             {"pid", **peer});
    auto reason = "unverified process attempted to connect to IPC server: " + text;
    co_return co_await refuse(std::move(connection), path, std::move(reason));
  }
  accept(std::move(connection), sender, instance_id);
}

}  // namespace lockdown_ipc::server_detail
