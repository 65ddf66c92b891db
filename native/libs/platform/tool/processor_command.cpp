// hv-platform processor: what the simulated processor answers.
#include "args.hpp"
#include "platform/sim/processor_admin.hpp"

namespace hv_platform {

namespace admin = platform::sim::admin;

// The stored profile is read before the verb is looked at, since `show` prints it and `set` edits
// it; a failed read therefore ends every form of the command.
int processor_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  auto profile = admin::processor(machine);
  if (!profile) return fail_with(profile.error());
  if (w.size() == 1 && w[0] == "show") {
    for (const auto& [name, value] : admin::processor_fields(*profile)) fmt::print("{:<22} {}\n", name, value);
    return kExitOk;
  }
  std::optional<admin::ProcessorProfile> changed;
  if (w.size() == 2 && w[0] == "preset") {
    if (w[1] == "physical") changed = admin::physical_processor();
    if (w[1] == "virtual") changed = admin::virtual_processor();
    if (w[1] == "host") {
      changed = admin::physical_processor();
      changed->host = true;
    }
    // `changed` is still empty here only when the word matched none of the three presets.
    if (!changed) return usage_error("processor preset physical|virtual|host");
  } else if (w.size() == 3 && w[0] == "set") {
    // Editing a copy of the current profile keeps the fields that are not named. A refused field
    // or value returns before set_processor, so the stored profile stays as it was.
    changed = *profile;
    if (!admin::set_processor_field(*changed, w[1], w[2]))
      return usage_error(fmt::format("no field {} that takes {} (see processor show)", w[1], w[2]));
  } else {
    return usage_error("processor show|preset physical|virtual|host|set FIELD VALUE");
  }
  auto done = admin::set_processor(machine, *changed);
  return done ? kExitOk : fail_with(done.error());
}

}  // namespace hv_platform
