/*
 * Keeps the shared endpoint map in step with the writable removable disks and announces each
 * change. A loop wakes at a fixed period, compares the ids of the disks with those of the previous
 * scan and, if they differ, rebuilds the map whole and sends out its ids and mount paths as a JSON
 * object. Starting stores a stop sender in the shared state and hands its receiver to a new loop;
 * starting again replaces the sender, which ends the previous loop.
 */
#include <optional>
#include <set>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/utf8.hpp"
#include "logging/log.hpp"
#include "plugin_io/monitor.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace plugin_io {

namespace {

constexpr const char* kExternalDiskMonitorTarget = "plugin_io::endpoint_monitor::external_disk_monitor";

// Disk id -> mount path of the writable removable disks now (as last known
// when the disk list fails), or none when no list was ever had.
std::optional<std::map<std::string, std::string>> current_disks() {
  auto disks = list_disks_or_last_known(kExternalDiskMonitorTarget);
  if (!disks) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& d : *disks) {
    if (!d.removable || d.read_only) continue;
    if (!base::is_valid_utf8(d.mount_path)) {
      std::string shown;
      base::append_utf8_lossy(shown, d.mount_path);
      HV_WARN(kExternalDiskMonitorTarget, "non-utf8 path", {"path", shown});
      continue;
    }
    // The id is the key, so of two disks with the same id the later one in the list stays.
    out[disk_id(d.label, d.mount_path)] = d.mount_path;
  }
  return out;
}

}  // namespace

// The caller must hold the lock of the map, as it is emptied and refilled across suspension
// points. Old endpoints are not reused, even for disks that are still there.
asio::awaitable<void> rebuild_endpoints(state::EndpointMap& map, const std::map<std::string, std::string>& disks) {
  map.clear();
  for (const auto& [id, path] : disks) {
    auto shared = std::make_shared<SharedEndpoint>(std::make_unique<ExternalDisk>(id, path));
    std::string key;
    {
      // The guard lives only in this block, so the endpoint is unlocked before it is moved into
      // the map.
      auto read = co_await shared->lock.read();
      key = shared->endpoint->id();
    }
    map.emplace(std::move(key), std::move(shared));
  }
}

asio::awaitable<std::map<std::string, std::string>> endpoint_paths(const state::EndpointMap& map) {
  std::map<std::string, std::string> out;
  for (const auto& [key, shared] : map) {
    std::string id, path;
    {
      auto read = co_await shared->lock.read();
      id = shared->endpoint->id();
    }
    {
      auto read = co_await shared->lock.read();
      path = shared->endpoint->mount_path();
    }
    out[std::move(id)] = std::move(path);
  }
  co_return out;
}

asio::awaitable<void> external_disk_monitor(std::shared_ptr<state::IOState> state, DiskAnnouncer announce,
                                            state::StopReceiver stop) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Interval ticks(kDiskScanPeriod);
  // Unknown at first: the first scan always rebuilds the map and announces
  // it, so a restarted monitor drops the endpoints of disks gone meanwhile.
  std::optional<std::set<std::string>> known;
  for (;;) {
    // Whichever finishes first ends the wait and cancels the other; index 1 is the stop receiver.
    auto woke = co_await (ticks.tick() || stop.recv());
    if (woke.index() == 1) co_return;
    auto current = current_disks();
    // Without a list nothing is known to have changed: the map stays as it is, and the next tick
    // tries again.
    if (!current) continue;
    auto disks = std::move(*current);
    std::set<std::string> ids;
    for (const auto& [id, path] : disks) ids.insert(id);
    // Comparing ids is enough, because an id holds both label and mount path. A disk A that moves
    // from E: to F: changes from "A:E:" to "A:F:" and so counts as a change.
    if (known && ids == *known) {
      HV_TRACE(kExternalDiskMonitorTarget, "no changes in disk list");
      continue;
    }
    known = std::move(ids);
    // Held until the announcement is out, so no one locking the map sees it half built.
    // write_answers holds the same lock while it writes, so a rebuild waits for it.
    auto map = co_await state->endpoints->lock();
    co_await rebuild_endpoints(*map, disks);
    auto paths = co_await endpoint_paths(*map);
    // Made an object explicitly, so that having no disks is announced as {} and not as null.
    nlohmann::json payload = nlohmann::json::object();
    for (const auto& [id, path] : paths) payload[id] = path;
    announce(payload);
  }
}

asio::awaitable<void> start_endpoint_monitoring(std::shared_ptr<state::IOState> state, DiskAnnouncer announce,
                                                asio::any_io_executor ex) {
  // Held to the end of the function, so two starts, or a start and a stop, cannot interleave.
  auto slot = co_await state->monitor_stop->lock();
  auto [sender, receiver] = runtime::broadcast::channel<state::Stop>(1);
  // Dropping the sender that was there closes the old monitor's channel.
  slot->reset();
  slot->emplace(std::move(sender));
  auto shared = state;
  runtime::spawn_detached(ex, external_disk_monitor(std::move(shared), std::move(announce), std::move(receiver)),
                          "external_disk_monitor");
}

asio::awaitable<void> stop_endpoint_monitoring(std::shared_ptr<state::IOState> state) {
  auto slot = co_await state->monitor_stop->lock();
  auto& sender = *slot;
  // No sender means that nothing was started or that it was already stopped, so a repeated stop
  // does nothing.
  if (!sender) co_return;
  (void)sender->send(state::Stop{});
  sender.reset();
}

}  // namespace plugin_io
