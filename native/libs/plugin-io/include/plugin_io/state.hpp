// The io plugin's managed state: the endpoints by id, and the stop signal of
// the running disk monitor. Both are shared handles, so a running task keeps
// its field alive on its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "plugin_io/endpoint.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"

namespace plugin_io::state {

struct Stop {};
using EndpointMap = std::unordered_map<std::string, std::shared_ptr<SharedEndpoint>>;
using StopSender = runtime::broadcast::Sender<Stop>;
using StopReceiver = runtime::broadcast::Receiver<Stop>;

struct IOState {
  std::shared_ptr<runtime::AsyncLocked<EndpointMap>> endpoints = std::make_shared<runtime::AsyncLocked<EndpointMap>>();
  std::shared_ptr<runtime::AsyncLocked<std::optional<StopSender>>> monitor_stop =
      std::make_shared<runtime::AsyncLocked<std::optional<StopSender>>>();
};

}  // namespace plugin_io::state
