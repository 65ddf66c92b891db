#include "optl/reload_builder.hpp"

#include "logging/log.hpp"
#include "optl/otlp/pipelines.hpp"

namespace optl {

ReloadBuilder&& ReloadBuilder::reload_with_region(network_manager::Region region) && {
  endpoint_ = region_endpoint(region);
  return std::move(*this);
}

ReloadBuilder&& ReloadBuilder::with_endpoint(std::string endpoint) && {
  endpoint_ = std::move(endpoint);
  return std::move(*this);
}

ReloadBuilder&& ReloadBuilder::with_resource_modifier(ResourceModifier modifier) && {
  resource_modifier_ = std::move(modifier);
  return std::move(*this);
}

base::Result<void, OptlError> ReloadBuilder::reload_otlp_providers() && {
  if (endpoint_) state_.endpoint = *endpoint_;
  if (resource_modifier_) {
    auto modifier = std::move(resource_modifier_);
    state_.resource = modifier(state_.resource);
  }
  auto pipelines =
      otlp::build_otlp_pipelines(state_.endpoint, build_otlp_resource(state_.resource), state_.service_name);
  if (!pipelines) return std::unexpected(std::move(pipelines.error()));
  if (auto swapped = state_.logs_reload(pipelines->logs_layer); !swapped) return swapped;
  if (auto swapped = state_.traces_reload(pipelines->traces_layer); !swapped) {
    // The logs slot already holds the new pipeline: keep its provider, so
    // that it is the one flushed and shut down later.
    auto previous = std::exchange(state_.logger_provider, pipelines->logger_provider);
    otlp::shutdown_together(previous.get(), nullptr);
    return swapped;
  }
  auto previous_logs = std::exchange(state_.logger_provider, pipelines->logger_provider);
  auto previous_traces = std::exchange(state_.tracer_provider, pipelines->tracer_provider);
  // Both previous exports drain at once, bounded: a collector that never
  // answers costs the caller (and the slot it holds) one shutdown time.
  otlp::shutdown_together(previous_logs.get(), previous_traces.get(), [](bool is_traces, const std::string& error) {
    if (is_traces) HV_ERROR(kReloadTarget, "Failed to shutdown previous tracer provider", {"error", error});
    else HV_ERROR(kReloadTarget, "Failed to shutdown previous logger provider", {"error", error});
  });
  return {};
}

}  // namespace optl
