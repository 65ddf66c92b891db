// hv-platform service: the registered services and the starts they had.
#include "args.hpp"
#include "platform/sim/services_admin.hpp"
#include "platform/utf16.hpp"

namespace hv_platform {

namespace {

namespace admin = platform::sim::admin;

constexpr const char* kStates[] = {"?", "stopped", "start pending", "stop pending", "running",
                                   "continue pending", "pause pending", "paused"};

}  // namespace

int service_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() == 1 && w[0] == "list") {
    auto services = admin::services(machine);
    if (!services) return fail_with(services.error());
    for (const auto& s : *services)
      fmt::print("{:<20}  {:<16}  {:>7}  {}\n", s.name, s.state < 8 ? kStates[s.state] : "?", s.process_id,
                 s.path_name.value_or("-"));
    return kExitOk;
  }
  if (w.size() == 1 && w[0] == "starts") {
    auto starts = admin::service_starts(machine);
    if (!starts) return fail_with(starts.error());
    for (const auto& s : *starts) {
      std::string arguments;
      for (const auto& a : s.arguments) arguments += " " + platform::from_utf16_lossy(a);
      fmt::print("{}{}\n", s.name, arguments);
    }
    return kExitOk;
  }
  return usage_error("service list|starts");
}

}  // namespace hv_platform
