/*
 * Runs the service's pipe server and applies client updates to its telemetry. run_pipe_server
 * wraps serve in a logging span; serve builds the core's settings around a callback that owns the
 * telemetry state, starts the core and waits until the server ends. Updates come in through that
 * callback one at a time, and each rebuilds the telemetry providers with new attributes or a new
 * region. The stop flag is shared with the core, and an end that nobody asked for sets it before
 * the service main is woken.
 */
#include "ipc.hpp"

#include <mutex>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "logging/span.hpp"
#include "optl/file_layer_resources.hpp"
#include "optl/reload_builder.hpp"
#include "runtime/task.hpp"

namespace service {

namespace {

using lockdown_ipc::UpdateFromClient;

// Removes `keys` from the per-line map and the resource list, then inserts
// `attributes` into both: a key is never present twice.
optl::ReloadBuilder::ResourceModifier replace_attributes(std::vector<optl::Attribute> attributes) {
  // The closure owns the attributes because it runs after this function has returned. With
  // session_id "a" in the resource and "b" given, the old entry is erased and "b" appended. The
  // removal has to come before the inserts, or it would take out the new values as well.
  return [attributes = std::move(attributes)](optl::ResourceDescription resource) {
    std::set<std::string> keys;
    for (const auto& a : attributes) keys.insert(a.key);
    optl::remove_file_layer_resources(keys);
    std::erase_if(resource.attributes, [&](const optl::Attribute& a) { return keys.contains(a.key); });
    for (const auto& a : attributes) {
      optl::insert_file_layer_resource(a);
      resource.attributes.push_back(a);
    }
    return resource;
  };
}

void client_started(const UpdateFromClient::ClientStarted& update, optl::OptlState& state) {
  HV_INFO(kIpcTarget, "client started!");
  // Only the log line depends on a changed id; the providers are reloaded either way.
  if (update.client_session_id != optl::session_id())
    HV_INFO(kIpcTarget, fmt::format("changed session ID, old: {}", optl::session_id()));
  auto reloaded = optl::ReloadBuilder(state)
                      .with_resource_modifier(replace_attributes({{"session_id", update.client_session_id}}))
                      .reload_otlp_providers();
  if (!reloaded)
    HV_ERROR(kIpcTarget, "failed to reload logger with new session ID", {"err", display(reloaded.error().current())},
             {"session_id", update.client_session_id});
}

// The region is converted by its position, so an enumerator added or moved in one enum alone would
// select a wrong region without any error from the compiler.
void region_changed(const UpdateFromClient::RegionChanged& update, optl::OptlState& state) {
  // Both enums list the regions in the same order.
  const auto region = static_cast<network_manager::Region>(static_cast<int>(update.new_region));
  HV_INFO(kIpcTarget, fmt::format("changing region to {}", network_manager::display(region)));
  auto reloaded = optl::ReloadBuilder(state).reload_with_region(region).reload_otlp_providers();
  if (!reloaded)
    HV_ERROR(kIpcTarget, "failed to reload logger with new region", {"err", display(reloaded.error().current())},
             {"new_region", network_manager::display(region)});
}

// The three ids go into one modifier, so a session change costs one reload and no reload carries a
// mix of old and new ids.
void session_changed(const lockdown_ipc::SessionInfo& info, optl::OptlState& state) {
  auto reloaded = optl::ReloadBuilder(state)
                      .with_resource_modifier(replace_attributes({{"exam_id", std::to_string(info.exam_id)},
                                                                  {"org_id", std::to_string(info.organization_id)},
                                                                  {"student_id", std::to_string(info.user_id)}}))
                      .reload_otlp_providers();
  if (!reloaded)
    HV_ERROR(kIpcTarget, "failed to reload logger with new session info", {"err", display(reloaded.error().current())},
             {"info", lockdown_ipc::debug_text(info)});
}

// Puts ListenerCreationFailed on top of the core's own error, so callers handle one error type
// while the report keeps the cause.
asio::awaitable<base::Result<lockdown_core::LockdownCore, PipeServerError>> start_service_lockdown_core(
    lockdown_core::LockdownCoreSettings settings) {
  auto core = co_await lockdown_core::init_lockdown_core(std::move(settings));
  if (!core) co_return std::unexpected(std::move(core.error()).change_context(PipeServerError::ListenerCreationFailed));
  co_return std::move(*core);
}

// Parameters are taken by value since the coroutine's frame must keep them across its waits. A
// core that does not start gives an error; a server that ran gives a PipeServerEnd, whose reason
// stays Requested after a stop that was asked for.
asio::awaitable<base::Result<PipeServerEnd, PipeServerError>> serve(optl::OptlState state, StopFlag stop_flag,
                                                                    std::filesystem::path data_folder,
                                                                    StopChannel::Sender wake) {
  // The flag is copied and not moved, because it is read and set again below.
  auto settings = service_core_settings(data_folder, make_client_update_callback(std::move(state)), stop_flag);
  auto core = co_await start_service_lockdown_core(std::move(settings));
  if (!core) {
    // Without its core the service has no pipe: it stops rather than stay Running.
    stop_flag->store(true);
    // Sent after the flag is set, so a receiver woken by this message already finds the stop under
    // way.
    wake.send(StopMessage::PipeServerEnded);
    co_return std::unexpected(std::move(core.error()));
  }
  // Waits here for as long as the server runs; the core stays in this frame, so it outlives the
  // server that uses it.
  auto served = co_await lockdown_core::start(core->server, core->stop_flag);
  PipeServerEnd end;
  // A server error counts as a failure even when a stop was already requested. The flag decides
  // only when the server ended without an error.
  if (!served) {
    HV_ERROR(kIpcTarget, "failed to start IPC server", {"err", display(served.error().current())});
    end.reason = StopReason::PipeServerFailed;
  } else if (!stop_flag->load()) {
    HV_ERROR(kIpcTarget, "IPC server ended without a stop request");
    end.reason = StopReason::PipeServerEnded;
  }
  if (end.reason != StopReason::Requested) {
    stop_flag->store(true);
    wake.send(StopMessage::PipeServerEnded);
  }
  HV_INFO(kIpcTarget, "named pipe server shutting down");
  co_return end;
}

}  // namespace

void handle_client_update(const UpdateFromClient& update, optl::OptlState& state) {
  HV_DEBUG(kIpcTarget, fmt::format("service received update from client: {}", lockdown_ipc::debug_text(update)));
  // The last branch takes every alternative but the first two, so a new kind of update needs its
  // own branch before it.
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, UpdateFromClient::ClientStarted>) client_started(value, state);
        else if constexpr (std::is_same_v<T, UpdateFromClient::RegionChanged>) region_changed(value, state);
        else session_changed(value, state);
      },
      update.value);
}

lockdown_core::ClientUpdateCallback make_client_update_callback(optl::OptlState state) {
  // The mutex and the state live together on the heap, so copies of the callback lock the same
  // mutex and change the same state.
  struct Owned {
    std::mutex mutex;
    optl::OptlState state;
  };
  auto owned = std::make_shared<Owned>();
  owned->state = std::move(state);
  return [owned](const UpdateFromClient& update) {
    // Held for the whole update including its reload, so a second update waits and then builds on
    // the finished state.
    std::lock_guard lock(owned->mutex);
    handle_client_update(update, owned->state);
  };
}

std::string display(PipeServerError) { return "failed to create pipe listener"; }

lockdown_core::LockdownCoreSettings service_core_settings(const std::filesystem::path& data_folder,
                                                          lockdown_core::ClientUpdateCallback callback,
                                                          StopFlag stop_flag) {
  auto settings = lockdown_core::new_lockdown_core_settings(
      data_folder, lockdown_core::kServicePipe, lockdown_core::kServiceRecoveryLog, std::nullopt, std::nullopt, true);
  settings.client_update_callback = std::move(callback);
  settings.stop_flag = std::move(stop_flag);
  return settings;
}

asio::awaitable<base::Result<PipeServerEnd, PipeServerError>> run_pipe_server(optl::OptlState state, StopFlag stop_flag,
                                                                              std::filesystem::path data_folder,
                                                                              StopChannel::Sender wake) {
  logging::Span span(logging::Level::Info, kIpcTarget, "run_pipe_server");
  // wake is copied and not moved, so this coroutine keeps a sender until its own frame is gone.
  auto result =
      co_await runtime::instrument(span, serve(std::move(state), std::move(stop_flag), std::move(data_folder), wake));
  if (!result) HV_ERROR(kIpcTarget, "error", {"error", result.error().text()});
  co_return result;
}

}  // namespace service
