// One reload request of the OTLP export: a new endpoint (a region's), a
// change of the resource description, or neither; applied to the OptlState
// that the caller owns (and serialises).
//
//   auto r = optl::ReloadBuilder(state).reload_with_region(Region::US).reload_otlp_providers();
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/report.hpp"
#include "network_manager/service.hpp"
#include "optl/state.hpp"

namespace optl {

inline constexpr std::string_view kReloadTarget = "optl::reload_builder";

class ReloadBuilder {
 public:
  using ResourceModifier = std::function<ResourceDescription(ResourceDescription)>;

  explicit ReloadBuilder(OptlState& state) : state_(state) {}

  // The region's collector, replacing an endpoint set before.
  ReloadBuilder&& reload_with_region(network_manager::Region region) &&;
  ReloadBuilder&& with_endpoint(std::string endpoint) &&;
  ReloadBuilder&& with_resource_modifier(ResourceModifier modifier) &&;

  // Records the endpoint and the modified resource in the state, builds new
  // pipelines, swaps them into the subscriber and shuts the previous
  // providers down (their queued records are flushed first).
  base::Result<void, OptlError> reload_otlp_providers() &&;

 private:
  OptlState& state_;
  std::optional<std::string> endpoint_;
  ResourceModifier resource_modifier_;
};

}  // namespace optl
