// The bodies of the desktop program's logging commands: the five metadata
// commands (the resource map and the OTLP resource changed in one step,
// then the export reloaded), `stream_logs` and the upload after a panic.
// The desktop program registers them as commands; each answers null on
// success or fails with the error string given back here.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "network_manager/network_manager.hpp"
#include "optl/state.hpp"

namespace optl {

inline constexpr std::string_view kLoggerCommandTarget = "app_lib::command::logger";

// The logging slot of the desktop program's state: empty until the
// subscriber is built.
struct OptlStateSlot {
  std::mutex mutex;
  std::optional<OptlState> state;
};

struct MetadataDto {
  std::string key;
  std::string value;
};

using CommandResult = std::expected<void, std::string>;

// "failed to get optl state" without a state; "failed to reload optl
// logger: {}" when the reload fails (the local change stays).
CommandResult insert_metadata(OptlStateSlot& slot, MetadataDto data);
CommandResult insert_many_metadata(OptlStateSlot& slot, std::vector<MetadataDto> data);
CommandResult remove_metadata(OptlStateSlot& slot, std::string key);
CommandResult remove_many_metadata(OptlStateSlot& slot, std::vector<std::string> keys);
CommandResult clear_metadata(OptlStateSlot& slot);

// One upload run: null, or the run's plain display text after the ERROR
// event "stream client log failed".
asio::awaitable<CommandResult> stream_logs();
asio::awaitable<CommandResult> stream_logs(network_manager::SharedNetworkManager manager);
// The upload a panic starts: the event-log writer flushed, then one run, its
// failure logged (target app_lib).
asio::awaitable<void> optl_log_stream_task();
asio::awaitable<void> optl_log_stream_task(network_manager::SharedNetworkManager manager);

}  // namespace optl
