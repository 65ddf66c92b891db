// hv-platform update: the pause state of automatic updates, shown and changed
// through the Windows Update facility (journaled; faults apply).
#include "args.hpp"
#include "platform/backends.hpp"

namespace hv_platform {

// The state is read back after a pause or resume, so the printed line reports what the facility
// holds and not what was asked for.
int update_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() != 1 || (w[0] != "show" && w[0] != "pause" && w[0] != "resume"))
    return usage_error("update show|pause|resume");
  auto backends = machine.backends();
  (void)backends.com->co_initialize_ex(platform::kCoinitApartmentThreaded | platform::kCoinitDisableOle1Dde);
  auto& api = *backends.windows_update;
  auto updates = api.create_automatic_updates();
  if (!updates) return fail_with(updates.error());
  // From here on each return releases the handle, a failed pause, resume or query included. The
  // guard is declared after `backends`, so it is destroyed first, while the reference it holds is
  // still valid.
  struct Released {
    platform::WindowsUpdate& api;
    platform::Handle handle;
    ~Released() { (void)api.release(handle); }
  } owned{api, *updates};
  if (w[0] == "pause" || w[0] == "resume") {
    auto done = w[0] == "pause" ? api.pause(*updates) : api.resume(*updates);
    if (!done) return fail_with(done.error());
  }
  auto paused = api.paused(*updates);
  if (!paused) return fail_with(paused.error());
  fmt::print("automatic updates {}\n", *paused ? "paused" : "running");
  return kExitOk;
}

}  // namespace hv_platform
