// The removable-disk monitor: keeps the endpoint map in step with the
// writable removable disks and announces them as "available_disks".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "plugin_io/state.hpp"
#include "runtime/clock.hpp"

namespace plugin_io {

inline constexpr std::string_view kAvailableDisksEvent = "available_disks";
inline constexpr runtime::Duration kDiskScanPeriod = std::chrono::seconds(2);

// Sends "available_disks" with its payload; a failure is ignored.
using DiskAnnouncer = std::function<void(const nlohmann::json& payload)>;

// Runs until the stop receiver completes. Its first scan is at once and
// starts from no known disk.
asio::awaitable<void> external_disk_monitor(std::shared_ptr<state::IOState> state, DiskAnnouncer announce,
                                            state::StopReceiver stop);

// Empties the map and fills it with one new endpoint per disk id.
asio::awaitable<void> rebuild_endpoints(state::EndpointMap& map, const std::map<std::string, std::string>& disks);
// Endpoint id -> mount path.
asio::awaitable<std::map<std::string, std::string>> endpoint_paths(const state::EndpointMap& map);

// The commands' bodies: start replaces the running monitor, stop ends it.
asio::awaitable<void> start_endpoint_monitoring(std::shared_ptr<state::IOState> state, DiskAnnouncer announce,
                                                asio::any_io_executor ex);
asio::awaitable<void> stop_endpoint_monitoring(std::shared_ptr<state::IOState> state);

}  // namespace plugin_io
