/*
 * Applies metadata changes to the running log providers and starts the one-time upload of client
 * logs. Each metadata command hands change_metadata a function that edits the resource
 * description, and the providers are rebuilt from the result while the slot's mutex is held. The
 * same function also edits the file layer's resources, so the two attribute lists take the same
 * change. The upload coroutines share one call and differ in what becomes of an error: stream_logs
 * returns it as text, optl_log_stream_task logs it.
 */
#include "optl/commands.hpp"

#include <algorithm>
#include <set>

#include "logging/log.hpp"
#include "optl/file_layer_resources.hpp"
#include "optl/legacy/upload.hpp"
#include "optl/reload_builder.hpp"
#include "optl/writer.hpp"
#include "runtime/task.hpp"

namespace optl {
namespace {

using Modifier = ReloadBuilder::ResourceModifier;

// An empty slot is answered before the modifier is handed to the builder, so in that case the file
// layer's resources stay as they were too.
CommandResult change_metadata(OptlStateSlot& slot, Modifier modifier) {
  std::lock_guard lock(slot.mutex);
  if (!slot.state) return std::unexpected("failed to get optl state");
  auto reloaded = ReloadBuilder(*slot.state).with_resource_modifier(std::move(modifier)).reload_otlp_providers();
  if (!reloaded) {
    HV_ERROR(kLoggerCommandTarget, "failed to reload optl logger", {"error", reloaded.error().plain_text()});
    return std::unexpected("failed to reload optl logger: " + reloaded.error().plain_text());
  }
  return {};
}

Attribute attribute_of(const MetadataDto& d) { return {d.key, d.value}; }

// Erases every attribute with a listed key, so entries that repeated inserts put side by side
// under one key go together.
void remove_keys(ResourceDescription& r, const std::set<std::string>& keys) {
  std::erase_if(r.attributes, [&](const Attribute& a) { return keys.contains(a.key); });
}

}  // namespace

CommandResult insert_metadata(OptlStateSlot& slot, MetadataDto data) {
  return change_metadata(slot, [data = std::move(data)](ResourceDescription r) {
    const Attribute a = attribute_of(data);
    insert_file_layer_resource(a);
    r.attributes.push_back(a);
    return r;
  });
}

CommandResult insert_many_metadata(OptlStateSlot& slot, std::vector<MetadataDto> data) {
  return change_metadata(slot, [data = std::move(data)](ResourceDescription r) {
    std::vector<Attribute> attributes;
    for (const auto& d : data) attributes.push_back(attribute_of(d));
    extend_file_layer_resources(attributes);
    r.attributes.insert(r.attributes.end(), attributes.begin(), attributes.end());
    return r;
  });
}

CommandResult remove_metadata(OptlStateSlot& slot, std::string key) {
  return change_metadata(slot, [key = std::move(key)](ResourceDescription r) {
    remove_file_layer_resource(key);
    remove_keys(r, {key});
    return r;
  });
}

CommandResult remove_many_metadata(OptlStateSlot& slot, std::vector<std::string> keys) {
  // The set folds repeated keys into one and serves both the file layer and remove_keys.
  return change_metadata(slot, [keys = std::set<std::string>(keys.begin(), keys.end())](ResourceDescription r) {
    remove_file_layer_resources(keys);
    remove_keys(r, keys);
    return r;
  });
}

CommandResult clear_metadata(OptlStateSlot& slot) {
  // Empties the whole description, including attributes that no insert command put there.
  return change_metadata(slot, [](ResourceDescription r) {
    clear_file_layer_resources();
    r.attributes.clear();
    return r;
  });
}

asio::awaitable<CommandResult> stream_logs() { return stream_logs(network_manager::SharedNetworkManager()); }

asio::awaitable<CommandResult> stream_logs(network_manager::SharedNetworkManager manager) {
  auto result = co_await legacy::stream_client_logs_once(std::move(manager));
  if (result) co_return CommandResult{};
  HV_ERROR(kLoggerCommandTarget, "stream client log failed", {"error", result.error().plain_text()});
  co_return std::unexpected(result.error().plain_text());
}

asio::awaitable<void> optl_log_stream_task() { return optl_log_stream_task(network_manager::SharedNetworkManager()); }

// The flush waits on the writer's thread, so it runs through spawn_blocking, and the co_await
// keeps the upload from reading the file before the flush has ended.
asio::awaitable<void> optl_log_stream_task(network_manager::SharedNetworkManager manager) {
  // The panic's own line may still be in the writer's queue.
  co_await runtime::spawn_blocking([] { flush_event_log_writer(); });
  auto result = co_await legacy::stream_client_logs_once(std::move(manager));
  if (!result) HV_ERROR("app_lib", "stream client log failed", {"error", result.error().plain_text()});
}

}  // namespace optl
